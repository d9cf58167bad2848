#pragma once

// Publishing a game app into a static update-service tree, and checking such a tree
// the way the launcher reads it.
//
// A tree holds updates/blobs/<sha256> (file contents, or their compressed forms and
// chunks, each named by the SHA-256 of its own bytes), updates/manifests/<sha256>
// (signed manifests, named by the SHA-256 of their envelope) and the signed channel
// updates/macos/latest.json that names the current manifest.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "release/envelope.hpp"
#include "release/keys.hpp"

namespace bwd::publish {

struct Published {
    std::string revision;
    std::string version;
    std::uint64_t sequence = 0;
    std::string manifest;
    // When launchers stop believing the channel (a UTC time).
    std::string expires;
    std::size_t entries = 0;
    std::size_t newBlobs = 0;
    std::size_t keptBlobs = 0;
    // Bytes of the blobs the release names, as stored (compressed where it paid).
    std::uint64_t storedBytes = 0;
};

// Seals the app, stores its new contents into the blobs (compressed, large files in
// chunks; again any blob under its name whose bytes are not that name), then writes its signed manifest,
// checks the whole release as `verifyTree` does, then writes the signed channel with
// the next sequence and an expiry `lifetime` from now, each atomically, so that
// the channel never names anything that is not already in place and correct.
// Everything the launcher would refuse is refused before the first write.
Published publishRelease(const std::filesystem::path& app, const std::filesystem::path& tree, const SecretKey& key,
                         const std::string& minimumOs, std::chrono::seconds lifetime);

// Signs the tree's current release again, unchanged, under the next sequence with
// an expiry `lifetime` from now (its manifest, whose sequence launchers hold equal
// to the channel's, then the channel), so that launchers go on believing it. The
// channel must verify with the key, whether or not it has expired.
Published refreshTree(const std::filesystem::path& tree, const SecretKey& key, std::chrono::seconds lifetime);

// The release that channelText (and its manifest, manifestText) names, signed again
// as refreshTree signs it (the channel's next sequence, an expiry `lifetime` from
// now), for a store whose contents stay where they are. Both texts must verify with
// one of keys.
struct RefreshedRelease {
    Published release;
    std::string manifest;  // the signed texts
    std::string channel;
};
RefreshedRelease refreshRelease(const std::string& channelText, const std::string& manifestText,
                                const ReleaseKeys& keys, const SecretKey& key, std::chrono::seconds lifetime);

struct Verified {
    std::string revision;
    std::string version;
    std::uint64_t sequence = 0;
    std::size_t entries = 0;
    std::size_t blobs = 0;
    std::uint64_t bytes = 0;
    // Every fault found, each a sentence; none when the tree verified.
    std::vector<std::string> problems;
};

// Checks the channel, its manifest, the app's seal in it and every blob it names
// against the verification key (hexadecimal), reading each blob back, and lists
// every fault found; a channel or manifest that cannot be read ends the check
// with that one fault. `tree` is
// a folder, or the https:// address of a served tree (read with `caBundle`, empty
// for the CA this build trusts).
Verified verifyTree(const std::string& tree, const std::string& publicKey, const std::string& caBundle = {});

}  // namespace bwd::publish
