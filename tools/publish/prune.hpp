#pragma once

// Removing old releases from a published tree or an object store: the manifests
// beyond the newest few, and the blobs that none of the kept ones names.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "s3_client.hpp"

namespace bwd::publish {

struct PruneOptions {
    // Releases kept: the newest `keep` manifests by sequence, and the one the channel
    // names whatever its sequence.
    std::uint64_t keep = 3;
    // Only objects older than this go: a publication or push in flight stores its
    // blobs before any manifest names them, and must not lose them meanwhile. A day
    // is far beyond any push.
    std::int64_t graceSeconds = 86400;
};

struct Pruned {
    std::vector<std::uint64_t> keptSequences;  // newest first
    std::vector<std::string> removed;          // paths in the tree, in the order removed
    std::size_t manifests = 0;
    std::size_t blobs = 0;
    std::uint64_t bytes = 0;
    // Manifests that do not verify, kept (nothing tells which release they belong to).
    std::vector<std::string> unreadable;
};

// Prunes the tree at `tree`, under its publication lock. The channel, the installers
// and anything that is not named by a digest are never touched.
Pruned pruneTree(const std::filesystem::path& tree, const std::string& publicKey, const PruneOptions& options);
// The same below the prefix of `store`.
Pruned pruneStore(const S3Client& store, const std::string& publicKey, const PruneOptions& options);

}  // namespace bwd::publish
