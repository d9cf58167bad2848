/*
 * Establishes which release keys may be believed, starting from the root keys in the build
 * settings. A served document passes through readKeyDocument, which counts root signatures before
 * it parses the payload, and then through acceptKeyDocument, which compares its sequence with the
 * remembered copy and checks its expiry. Accepting changes nothing; keepKeyDocument is the
 * separate step that stores the text and replaces the process-wide trusted keys, which a mutex
 * guards. sealKeys draws on both the trusted keys and the remembered file.
 */
#include "release/key_document.hpp"

#include <bwd/settings.hpp>
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/failure.hpp"
#include "core/locations.hpp"
#include "fs/atomic.hpp"
#include "fs/hash.hpp"
#include "net/transfer.hpp"
#include "release/json_number.hpp"

namespace bwd {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int keyDocumentSchema = 1;
const char* const invalid = "Invalid list of release keys.";
const char* const unsigned_ = "The list of release keys is not signed by this updater's root keys.";
const char* const older = "An older list of release keys was rejected.";

// The accepted document's file in an installation's state folder, beside the
// installed record that holds the channel's sequence.
fs::path rememberedFile(const fs::path& stateFolder) { return stateFolder / "release-keys.json"; }

std::mutex trustedMutex;
ReleaseKeys trusted;  // guarded by trustedMutex

// Splits at commas, semicolons and spaces and drops empty pieces, so "a, b;" gives "a" and "b",
// and an empty text gives no keys. The loop also runs with from at the end of the text, where it
// adds nothing and then stops.
std::vector<std::string> splitKeys(std::string_view text) {
    std::vector<std::string> keys;
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t end = std::min(text.find_first_of(",; ", from), text.size());
        if (end > from) keys.emplace_back(text.substr(from, end - from));
        from = end + 1;
    }
    return keys;
}

// Each braced list holds only pairs that begin with a string, which nlohmann turns into an object.
// The member names must stay in step with those documentOf reads.
json payloadOf(const KeyDocument& document) {
    json keys = json::array();
    for (const DelegatedKey& key : document.keys)
        keys.push_back({{"expires", utcTimeText(key.expires)}, {"key", key.key}});
    return {{"schema", keyDocumentSchema},
            {"sequence", document.sequence},
            {"expires", utcTimeText(document.expires)},
            {"release_keys", keys}};
}

// Runs only on a payload whose signatures were counted. Missing members and wrong types surface as
// json exceptions, which readKeyDocument turns into the common message; a malformed time keeps the
// message of parseUtcTime.
KeyDocument documentOf(const json& payload, const RootKeys& roots) {
    // value() throws on anything but an object, so is_object comes first. An absent schema becomes
    // null, which differs from 1 and is refused.
    if (!payload.is_object() || payload.value("schema", json()) != keyDocumentSchema) throw std::runtime_error(invalid);
    const json& sequence = payload.at("sequence");
    if (!isUnsignedInteger(sequence)) throw std::runtime_error(invalid);
    KeyDocument document;
    document.sequence = sequence.get<std::uint64_t>();
    document.expires = parseUtcTime(payload.at("expires").get<std::string>());
    for (const json& entry : payload.at("release_keys")) {
        DelegatedKey key{entry.at("key").get<std::string>(), parseUtcTime(entry.at("expires").get<std::string>())};
        // A root only delegates: one that signed releases itself would be online.
        if (!isLowerHex(key.key, 64) ||
            std::find(roots.keys.begin(), roots.keys.end(), key.key) != roots.keys.end())
            throw std::runtime_error(invalid);
        document.keys.push_back(std::move(key));
    }
    return document;
}

}  // namespace

RootKeys builtInRootKeys() {
    return {splitKeys(settings::rootKeys), static_cast<std::size_t>(settings::rootThreshold)};
}

std::string keyDocumentUrl(std::string_view serviceUrl) {
    return std::string(serviceUrl) + "/" + std::string(keyDocumentPath);
}

// The payload is serialised once, and the same bytes are signed by each root and then encoded.
// Dumping it again for either use would tie the signatures to the JSON writer's formatting.
std::string signKeyDocument(const KeyDocument& document, const std::vector<SecretKey>& roots) {
    const std::string payload = payloadOf(document).dump();
    json signatures = json::array();
    for (const SecretKey& root : roots)
        signatures.push_back({{"key", root.publicKeyHex()}, {"signature", signatureText(payload, root)}});
    return json{{"payload", base64Text(payload)}, {"signatures", signatures}}.dump() + "\n";
}

KeyDocument readKeyDocument(std::string text, const RootKeys& roots) {
    // A build whose threshold cannot be met trusts nothing; neither does one of none.
    if (roots.threshold == 0 || roots.threshold > roots.keys.size())
        throw std::runtime_error("This updater has no release verification key.");
    std::string payload;
    std::vector<std::string> signers;
    try {
        const json outer = json::parse(text);
        const std::optional<std::string> bytes = fromBase64(outer.at("payload").get<std::string>());
        if (!bytes) throw std::runtime_error(invalid);
        payload = *bytes;
        // With a threshold of 2 and roots A and B, signatures by A, A and B give two signers,
        // while A, A and an unknown key give one and fall short. An entry without a "key" member
        // fails the whole document instead of being skipped.
        for (const json& signature : outer.at("signatures")) {
            const std::string key = signature.at("key").get<std::string>();
            // Only the roots built in count, each once however often it signed.
            if (std::find(roots.keys.begin(), roots.keys.end(), key) == roots.keys.end() ||
                std::find(signers.begin(), signers.end(), key) != signers.end())
                continue;
            // A key joins the signers only when its signature verifies, so a bad entry does not
            // stop a later good one by the same root from counting.
            if (signatureVerifies(payload, signature.at("signature").get<std::string>(), key)) signers.push_back(key);
        }
    } catch (const json::exception&) {
        throw std::runtime_error(invalid);
    }
    if (signers.size() < roots.threshold) throw std::runtime_error(unsigned_);
    // The payload is interpreted only from here on, after enough roots have vouched for its exact
    // bytes.
    try {
        return documentOf(json::parse(payload), roots);
    } catch (const json::exception&) {
        throw std::runtime_error(invalid);
    }
}

// Each key is judged by its own expiry, apart from the document's, so a current document can yield
// fewer keys than it lists, or none.
ReleaseKeys validReleaseKeys(const KeyDocument& document, UtcTime now) {
    ReleaseKeys keys;
    for (const DelegatedKey& key : document.keys) {
        if (now <= key.expires + allowedClockSkew) keys.keys.push_back(key.key);
    }
    return keys;
}

AcceptedKeys acceptKeyDocument(std::string text, const fs::path& stateFolder, const RootKeys& roots, UtcTime now) {
    // Reads a copy, because the text as served is still needed for the result.
    const KeyDocument document = readKeyDocument(text, roots);
    const fs::path remembered = rememberedFile(stateFolder);
    std::optional<std::uint64_t> rememberedSequence;
    if (fs::exists(fs::symlink_status(remembered))) {
        // What was written here had verified; it is read again against the roots so
        // that a file placed by other means cannot raise or lower the bar. One that
        // no longer verifies came from a build with other roots, and counts for nothing.
        try {
            rememberedSequence = readKeyDocument(read(remembered), roots).sequence;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "The remembered list of release keys is ignored: %s\n", error.what());
        }
    }
    // With 7 remembered, 6 is rejected, 7 passes without counting as newer, and 8 passes as newer.
    // This comes before the expiry check, so a list both older and expired is reported as older.
    if (rememberedSequence && document.sequence < *rememberedSequence) throw std::runtime_error(older);
    if (now > document.expires + allowedClockSkew)
        throw Failure(FailureKind::OutOfDate, "The update information is out of date.");
    return {validReleaseKeys(document, now), std::move(text), document.sequence,
            !rememberedSequence || *rememberedSequence < document.sequence};
}

void keepKeyDocument(const AcceptedKeys& accepted, const fs::path& stateFolder) {
    // Remembered only where the installation keeps its records; a new installation
    // remembers it with its first check after the state folder exists.
    if (accepted.newer && fs::is_directory(fs::symlink_status(stateFolder)))
        atomicWrite(rememberedFile(stateFolder), accepted.text);
    // Reached only when any write above succeeded, so a failed write leaves the trusted keys as
    // they were. The keys are replaced even when the document is not newer, since some may have
    // expired since the last check.
    const std::lock_guard lock(trustedMutex);
    trusted = accepted.keys;
}

// Only fetches and judges; the result has no effect on trustedReleaseKeys until it is passed to
// keepKeyDocument.
AcceptedKeys checkKeyDocument(std::string_view serviceUrl, const fs::path& stateFolder, long timeoutMs,
                              const TextProgress& progress) {
    return acceptKeyDocument(get(keyDocumentUrl(serviceUrl), timeoutMs, maxKeyDocumentBytes, progress,
                                 /*notFoundMeansNoUpdate=*/false),
                             stateFolder, builtInRootKeys(), utcNow());
}

// Returns a copy made under the lock, so the caller can use it while another thread replaces the
// keys.
ReleaseKeys trustedReleaseKeys() {
    const std::lock_guard lock(trustedMutex);
    return trusted;
}

ReleaseKeys sealKeys(const fs::path& app) {
    ReleaseKeys keys = trustedReleaseKeys();
    const fs::path remembered = rememberedFile(app.parent_path());
    if (fs::is_regular_file(fs::symlink_status(remembered))) {
        try {
            // Takes the listed keys directly, not through validReleaseKeys, which would drop
            // expired ones. readKeyDocument returns a whole document or throws, so a bad file adds
            // no keys. A key that is also trusted now appears twice in the result.
            for (const DelegatedKey& listed : readKeyDocument(read(remembered), builtInRootKeys()).keys)
                keys.keys.push_back(listed.key);
        } catch (const std::exception& error) {
            // The keys trusted now and the first release key still judge the seal.
            std::fprintf(stderr, "The remembered list of release keys is ignored: %s\n", error.what());
        }
    }
    keys.keys.emplace_back(settings::releaseKey);
    return keys;
}

}  // namespace bwd
