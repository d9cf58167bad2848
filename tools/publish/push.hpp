#pragma once

// Pushing a published tree to an S3-compatible object store, which serves it (often
// behind a caching edge) to every launcher.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "release/keys.hpp"
#include "s3_client.hpp"

namespace bwd::publish {

struct PushOptions {
    // Uploads at a time.
    unsigned jobs = 8;
    // Objects larger than one part go up as multipart uploads of parts this large
    // (the last one smaller). 16 MiB: an interrupted push loses at most the parts
    // in flight, a re-run picks up the rest; 10,000 parts (the store's limit) still
    // make 156 GiB; and a part takes long enough to send that the two extra
    // requests of a multipart upload cost nothing in comparison. Stores accept no
    // part below 5 MiB but the last.
    std::uint64_t partSize = 16 << 20;
    // Sends x-amz-acl: public-read with every object.
    bool publicRead = true;
    // Writes the channel without a condition, for a store that does not honour
    // conditional writes: nothing then keeps two publishers from stepping it back.
    bool unconditional = false;
};

// The empty object, below the push's prefix, on which a push learns whether the
// store honours conditional writes.
inline constexpr std::string_view writeProbe = ".write-condition-probe";

inline constexpr std::uint64_t minimumPartSize = 5 << 20;

struct Pushed {
    std::size_t files = 0;     // objects of the tree
    std::size_t uploaded = 0;  // objects sent (or finished) by this push
    std::size_t present = 0;   // objects the store held already
    std::size_t resumedParts = 0;
    std::uint64_t bytes = 0;  // bytes sent
    std::uint64_t sequence = 0;
    double seconds = 0;
};

// Uploads the tree at `tree` (a `publish` output): contents and installer images
// first, then manifests, then the channel, each stage only once the one before it
// is complete, so that a reader of the store never finds a name that leads
// nowhere, and an interrupted push leaves the channel before it in force. Objects
// named by their content that the store holds with their size (as the bucket's
// listing says, or a HEAD request where the keys may not list) are not sent again;
// multipart uploads that an earlier push left unfinished are taken up where they
// stopped; an object whose size or recorded SHA-256 disagrees is sent again.
// Before anything is sent, the tree's channel must verify with `publicKey` and name
// a manifest and contents that the tree holds, the store's channel, if any, must be
// older, and the store must honour conditional writes (unless
// `options.unconditional`). The channel is written only over the channel read just
// before; one found newer (or another of the same sequence) throws.
Pushed pushTree(const std::filesystem::path& tree, const S3Client& store, const std::string& publicKey,
                const PushOptions& options);

// The store's current release signed again with the next sequence and an expiry
// `lifetime` from now, as `refresh` does to a tree: its manifest goes up under its
// new digest, then the channel, written only over the channel read (as a push
// writes it). The store's channel must verify with key or a key the store's key
// document lists.
Pushed refreshStore(const S3Client& store, const SecretKey& key, std::chrono::seconds lifetime,
                    const PushOptions& options);

}  // namespace bwd::publish
