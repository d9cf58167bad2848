/*
 * Maintains the signed list of release keys in a publishing tree and checks release keys against
 * it. Delegating and revoking follow one path: take the publish lock, verify and load the current
 * document, change its key list, then sign, read back and write it under the next sequence. The
 * publishing side only reads that list, to learn which keys' channels may be followed or to report
 * what launchers would refuse. Changes are verified against the root keys passed in, the other
 * checks against the roots built into the tool.
 */
#include "delegation.hpp"

#include <algorithm>
#include <bwd/settings.hpp>
#include <cstdio>
#include <stdexcept>

#include "core/locations.hpp"
#include "fs/atomic.hpp"
#include "publish_lock.hpp"
#include "release/freshness.hpp"

namespace bwd::publish {
namespace fs = std::filesystem;

namespace {

fs::path keyFile(const fs::path& tree) { return tree / keyDocumentPath; }

// The roots as a trust anchor of their own: each of them signs, one is enough to
// recognise the document they signed before.
RootKeys anchorOf(const std::vector<SecretKey>& roots) {
    RootKeys anchor;
    for (const SecretKey& root : roots) anchor.keys.push_back(root.publicKeyHex());
    anchor.threshold = 1;
    return anchor;
}

KeyDocument currentDocument(const fs::path& tree, const std::vector<SecretKey>& roots) {
    const fs::path file = keyFile(tree);
    // A missing document yields an empty one, so the first delegation needs no special case. A
    // dangling link counts as present, so reading it fails instead of quietly starting a new list.
    if (!fs::exists(fs::symlink_status(file))) return {};
    try {
        return readKeyDocument(read(file), anchorOf(roots));
    } catch (const std::exception& error) {
        throw std::runtime_error("The key document " + file.string() + " is not one these root keys signed (" +
                                 error.what() + "); refusing to replace it.");
    }
}

// Takes its own copy of the document, then advances the sequence, renews the expiry and signs.
// Everything that can reject the document runs before the tree is touched.
Delegated writeDocument(const fs::path& tree, KeyDocument document, const std::vector<SecretKey>& roots,
                        std::chrono::seconds documentLifetime) {
    const UtcTime now = utcNow();
    // Checked before the increment, because an unsigned sequence would wrap round to 0 and the new
    // document would look older than the one it replaces.
    if (document.sequence == std::numeric_limits<std::uint64_t>::max())
        throw std::runtime_error("The key document's sequence cannot grow any further.");
    ++document.sequence;
    document.expires = now + documentLifetime;
    const RootKeys anchor = anchorOf(roots);
    // Compares the listed keys with the roots given for this call, including keys carried over
    // from the earlier document.
    for (const DelegatedKey& key : document.keys) {
        if (std::find(anchor.keys.begin(), anchor.keys.end(), key.key) != anchor.keys.end())
            throw std::runtime_error("A root key only delegates; it cannot be a release key.");
    }
    const std::string text = signKeyDocument(document, roots);
    // A throw here stops the call before the write, so the document already in the tree stays as
    // it was.
    readKeyDocument(text, anchor);  // read back with the roots that signed it
    try {
        readKeyDocument(text, builtInRootKeys());
    } catch (const std::exception& error) {
        // Written all the same: this tool may have been built with other roots than
        // the launchers it publishes for; the publisher is told.
        std::fprintf(stderr, "Launchers built with this tool's root keys would refuse the key document: %s\n",
                     error.what());
    }
    fs::create_directories(keyFile(tree).parent_path());
    atomicWrite(keyFile(tree), text);
    // atomicWrite creates private files; the document is served to everyone.
    fs::permissions(keyFile(tree), fs::perms(0644));
    return {document.sequence, utcTimeText(document.expires), document.keys};
}

void checkRoots(const std::vector<SecretKey>& roots) {
    if (roots.empty()) throw std::runtime_error("No root key given.");
}

}  // namespace

Delegated delegateKey(const fs::path& tree, const std::vector<SecretKey>& roots, const std::string& releaseKey,
                      std::chrono::seconds keyLifetime, std::chrono::seconds documentLifetime) {
    checkRoots(roots);
    // Keys are compared as plain text throughout, so only one spelling is accepted: 64 lower-case
    // hexadecimal digits, which is 32 bytes.
    if (!isLowerHex(releaseKey, 64)) throw std::runtime_error("Invalid release key " + releaseKey + ".");
    fs::create_directories(tree / "updates");
    // The lock spans reading, changing and writing. Without it two runs could start from the same
    // document, and the later write would lose the other's key under the same sequence. The folder
    // is created first because the lock lives in it.
    PublishLock lock(tree / "updates");
    KeyDocument document = currentDocument(tree, roots);
    const UtcTime now = utcNow();
    // Removing the key's old entry before adding the new one keeps it listed once, with the new
    // expiry. Other keys leave only when they are past their expiry by more than the allowed clock
    // skew.
    std::erase_if(document.keys, [&](const DelegatedKey& key) {
        return key.key == releaseKey || now > key.expires + allowedClockSkew;
    });
    document.keys.push_back({releaseKey, now + keyLifetime});
    return writeDocument(tree, std::move(document), roots, documentLifetime);
}

Delegated revokeKey(const fs::path& tree, const std::vector<SecretKey>& roots, const std::string& releaseKey,
                    std::chrono::seconds documentLifetime) {
    checkRoots(roots);
    // Without this check a missing file would load as an empty document, and the error would blame
    // the key instead of the absent document.
    if (!fs::exists(fs::symlink_status(keyFile(tree))))
        throw std::runtime_error("There is no key document at " + keyFile(tree).string() + ".");
    PublishLock lock(tree / "updates");
    KeyDocument document = currentDocument(tree, roots);
    const auto removed = std::erase_if(document.keys, [&](const DelegatedKey& key) { return key.key == releaseKey; });
    // Nothing is signed or written when the key is not listed, so a mistyped key does not use up a
    // sequence number.
    if (removed == 0) throw std::runtime_error("The key document does not list the release key " + releaseKey + ".");
    return writeDocument(tree, std::move(document), roots, documentLifetime);
}

ReleaseKeys publisherKeys(const fs::path& tree, const SecretKey& key) {
    return publisherKeys(tree, key.publicKeyHex());
}

ReleaseKeys publisherKeys(const fs::path& tree, const std::string& publicKey) {
    ReleaseKeys keys{{publicKey}};
    const fs::path file = keyFile(tree);
    // Without a document the result is just the publisher's own key, so it can follow only
    // channels that key signed.
    if (fs::exists(fs::symlink_status(file))) addListedKeys(keys, read(file), file.string());
    return keys;
}

void addListedKeys(ReleaseKeys& keys, const std::string& text, const std::string& where) {
    try {
        const KeyDocument document = readKeyDocument(text, builtInRootKeys());
        // Only a key the roots delegated may follow a channel another listed key
        // signed; any other key may follow only its own.
        const auto listed = [&](const std::string& key) {
            return std::any_of(document.keys.begin(), document.keys.end(),
                               [&](const DelegatedKey& delegated) { return delegated.key == key; });
        };
        // All the given keys must be listed, or nothing is added. With keys holding A and a
        // document listing A and B, the result is A, A, B: the repeat is not filtered out.
        if (!std::all_of(keys.keys.begin(), keys.keys.end(), listed)) return;
        for (const DelegatedKey& delegated : document.keys) keys.keys.push_back(delegated.key);
    } catch (const std::exception& error) {
        // Reading comes before any key is added, so a document that fails leaves keys unchanged
        // and the caller carries on with those it had.
        std::fprintf(stderr, "The key document of %s is not read: %s\n", where.c_str(), error.what());
    }
}

std::optional<std::string> keyDocumentProblem(const std::optional<std::string>& text, const std::string& where,
                                              const std::string& publicKey) {
    // A tree of a publisher without roots: launchers built before them need none.
    if (!text) return std::nullopt;
    try {
        const KeyDocument document = readKeyDocument(*text, builtInRootKeys());
        // Document expiry is tested before the key, so a lapsed document is reported as needing
        // renewal and not as a problem with the key. A document stays acceptable until the clock
        // skew has passed as well.
        if (utcNow() > document.expires + allowedClockSkew)
            return "The key document at " + where + " is past its expiry (" + utcTimeText(document.expires) +
                   "); run bwd-publish delegate to renew it.";
        // validReleaseKeys is given the current time, so being listed is not enough: the key must
        // be valid now.
        const ReleaseKeys valid = validReleaseKeys(document, utcNow());
        if (std::find(valid.keys.begin(), valid.keys.end(), publicKey) == valid.keys.end())
            return "The key document at " + where + " does not list the release key " + publicKey + " as valid.";
    } catch (const std::exception& error) {
        return "The key document at " + where + " does not verify: " + error.what();
    }
    return std::nullopt;
}

// Only the branch that copies the development document writes to the tree; a document already
// there is checked but not replaced. The mismatches found here are printed, not thrown, so
// publishing can go on.
void placeKeyDocument(const fs::path& tree, const SecretKey& key) {
    const fs::path file = keyFile(tree);
    const std::string publicKey = key.publicKeyHex();
    if (!fs::exists(fs::symlink_status(file))) {
        const fs::path development = fs::path(std::string(settings::devKeyDirectory)) / "keys.json";
        // The tests run from cheapest to most specific: release.pub is read only once a
        // development folder is configured and its keys.json is a regular file. The keys must
        // match, because that document would not help a release signed by another key.
        if (!settings::devKeyDirectory.empty() && fs::is_regular_file(development) &&
            publicKey == readPublicKey(fs::path(std::string(settings::devKeyDirectory)) / "release.pub")) {
            atomicWrite(file, read(development));
            fs::permissions(file, fs::perms(0644));
            return;
        }
        std::fprintf(stderr,
                     "The tree has no key document (%s): launchers built with root keys refuse its releases until "
                     "bwd-publish delegate lists the release key %s.\n",
                     file.c_str(), publicKey.c_str());
        return;
    }
    try {
        // Verification and key validity share one try block, so an unreadable document and one the
        // roots did not sign end in the same warning.
        const ReleaseKeys valid = validReleaseKeys(readKeyDocument(read(file), builtInRootKeys()), utcNow());
        if (std::find(valid.keys.begin(), valid.keys.end(), publicKey) == valid.keys.end())
            std::fprintf(stderr,
                         "The tree's key document does not list the release key %s as valid: launchers built with "
                         "root keys refuse this release until bwd-publish delegate lists it.\n",
                         publicKey.c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "The tree's key document does not verify with this build's root keys: %s\n", error.what());
    }
}

}  // namespace bwd::publish
