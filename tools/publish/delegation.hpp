#pragma once

// The publisher's side of key delegation: the offline roots sign the tree's key
// document (updates/keys.json), which lists the release keys that may sign
// channels and manifests, each until its own expiry.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "release/envelope.hpp"
#include "release/key_document.hpp"
#include "release/keys.hpp"

namespace bwd::publish {

struct Delegated {
    std::uint64_t sequence = 0;
    std::string expires;     // the document's expiry
    std::vector<DelegatedKey> keys;  // as now listed
};

// Lists releaseKey (hexadecimal) in the tree's key document until `keyLifetime`
// from now (replacing its earlier expiry when it is listed already), and signs the
// document again with every one of roots under the next sequence, valid for
// `documentLifetime`. Keys already expired leave the list. The tree's current
// document, when there is one, must carry the signature of one of roots.
Delegated delegateKey(const std::filesystem::path& tree, const std::vector<SecretKey>& roots,
                      const std::string& releaseKey, std::chrono::seconds keyLifetime,
                      std::chrono::seconds documentLifetime);

// Removes releaseKey from the tree's key document, which must list it, and signs
// the rest as delegateKey does. Launchers that take the new document refuse
// everything that key signs.
Delegated revokeKey(const std::filesystem::path& tree, const std::vector<SecretKey>& roots,
                    const std::string& releaseKey, std::chrono::seconds documentLifetime);

// The keys whose channel a publication with `key` may follow: key itself, and,
// when the tree's key document lists key, every key it lists, so that a release
// signed by a newly delegated key can follow one signed by the key before it.
ReleaseKeys publisherKeys(const std::filesystem::path& tree, const SecretKey& key);
// Adds the keys that the key document `text` (from `where`) lists to keys when it
// lists every one of keys already; a document this build's roots did not sign
// adds none, and says so.
void addListedKeys(ReleaseKeys& keys, const std::string& text, const std::string& where);
// The same for a public key (hexadecimal).
ReleaseKeys publisherKeys(const std::filesystem::path& tree, const std::string& publicKey);

// What launchers built with root keys would find wrong with a tree's key document
// (`text`, read at `where`, none when the tree has none) for a release signed with
// publicKey: one that this build's roots did not sign, is malformed or past its
// expiry, or does not list publicKey as valid now.
std::optional<std::string> keyDocumentProblem(const std::optional<std::string>& text, const std::string& where,
                                              const std::string& publicKey);

// Gives a tree without a key document the development one of this checkout when
// `key` is the development release key it delegates (as the local service and the
// tests publish); otherwise says on standard error what launchers will do with a
// release signed by a key the tree does not list.
void placeKeyDocument(const std::filesystem::path& tree, const SecretKey& key);

}  // namespace bwd::publish
