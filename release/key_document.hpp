#pragma once

// Who may sign releases. The launcher is built with one or more root public keys
// (an offline key or keys that never sign a release); the roots sign a key
// document, published beside the channel as "updates/keys.json", that lists the
// release keys they currently trust, each with its own expiry:
//
//   {"payload": standard Base64 of the document's JSON text,
//    "signatures": [{"key": root public key, "signature": Ed25519 over the payload}, ...]}
//
//   payload: {"schema": 1, "sequence": N, "expires": "2027-12-18T06:00:00Z",
//             "release_keys": [{"key": 64 hex, "expires": "2027-06-18T06:00:00Z"}, ...]}
//
// Channel and manifest are accepted only when signed by a listed key that has not
// expired; a key the roots revoke is simply no longer listed. The document has its
// own sequence, which never goes back (the last one accepted is kept in the state
// folder beside the installed record), and its own expiry, so that a server cannot
// keep a revoked key alive by replaying an older list.
//
// Launchers built before the roots existed read only the channel's `payload` and
// `signature` and verify them with the release key built into them; they never
// fetch this document. The publisher keeps signing with that first release key
// (which the first key document delegates) until those launchers have updated.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/hash.hpp"
#include "release/envelope.hpp"
#include "release/freshness.hpp"
#include "release/keys.hpp"

namespace bwd {

// The key document's place in a published tree.
inline constexpr std::string_view keyDocumentPath = "updates/keys.json";
// Largest key document the service may send.
inline constexpr std::uint64_t maxKeyDocumentBytes = 65536;
// What `bwd-publish delegate` gives a key and the document unless told otherwise:
// the root is offline, so it signs rarely.
inline constexpr std::chrono::hours defaultKeyLifetime{24 * 365};

// The trust anchor: root public keys (hexadecimal) and how many must sign.
struct RootKeys {
    std::vector<std::string> keys;
    std::size_t threshold = 1;
};

// The roots this launcher was built with.
RootKeys builtInRootKeys();

struct DelegatedKey {
    std::string key;  // 64 lowercase hexadecimal characters
    UtcTime expires;
};

struct KeyDocument {
    std::uint64_t sequence = 0;
    UtcTime expires;
    std::vector<DelegatedKey> keys;
};

// The key document's address on the update service at serviceUrl.
std::string keyDocumentUrl(std::string_view serviceUrl);

// The published text of `document`, signed by every one of `roots`.
std::string signKeyDocument(const KeyDocument& document, const std::vector<SecretKey>& roots);

// Reads a published key document: at least `roots.threshold` distinct keys of
// `roots` must have signed it (other signatures count for nothing), and it must be
// well-formed, listing no root key as a release key. Time and sequence are not
// judged here.
KeyDocument readKeyDocument(std::string text, const RootKeys& roots);

// The listed keys still valid at `now` (allowing the clock skew that channels get).
ReleaseKeys validReleaseKeys(const KeyDocument& document, UtcTime now);

// A key document that passed: the release keys valid now, and what is to be
// remembered once the channel it vouches for has passed too.
struct AcceptedKeys {
    ReleaseKeys keys;
    std::string text;              // the document as served
    std::uint64_t sequence = 0;
    bool newer = false;            // newer than the one remembered, or none was
};

// Judges a key document served for the installation whose state folder is given:
// read as above, its sequence not below the one remembered there ("An older list
// of release keys was rejected."), not past its expiry (a Failure of kind
// OutOfDate). Writes nothing.
AcceptedKeys acceptKeyDocument(std::string text, const std::filesystem::path& stateFolder, const RootKeys& roots,
                               UtcTime now);
// Remembers an accepted document in the state folder when it is newer (and the
// folder exists), and makes its keys the ones this process trusts from now on.
void keepKeyDocument(const AcceptedKeys& accepted, const std::filesystem::path& stateFolder);

// Fetches the key document from the service and accepts it with the built-in roots.
AcceptedKeys checkKeyDocument(std::string_view serviceUrl, const std::filesystem::path& stateFolder, long timeoutMs,
                              const TextProgress& progress);

// The release keys of the key document this process last accepted; none before.
// The manifest and the app's seal, which follow the channel, are judged by them.
ReleaseKeys trustedReleaseKeys();

// The keys an app's seal may carry: those trusted now; those that the key document
// remembered beside the app lists (a backup or a stage lies in the state folder),
// expired or not; and the first release key, which the build names
// (BWD_RELEASE_KEY) and which sealed every app published before delegation. A seal
// vouches only for an app whose bytes a verified manifest or the built-in catalog
// already named by digest, and a backup kept from before a rotation must still
// roll back, offline too.
ReleaseKeys sealKeys(const std::filesystem::path& app);

}  // namespace bwd
