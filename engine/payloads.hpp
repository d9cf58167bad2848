#pragma once

// What the download cache holds of a release: payloads, each a content named by its
// digest. A file's content is one payload, or, for a file listed in chunks, one
// payload per chunk; a payload with a compressed blob travels compressed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/plan.hpp"
#include "fs/copy.hpp"
#include "net/download.hpp"
#include "release/manifest.hpp"

namespace bwd {

// The payloads `entry` (a file) is made of, with their places in `cache`.
std::vector<PendingDownload> payloadsOf(const ManifestEntry& entry, const std::filesystem::path& cache);

// Creates `to` (never replacing anything) holding the content of the file `entry`
// with its permission bits, from the cache (`cache`/digest of the content, or of
// each chunk, a chunk also from `found`), and hashes what it wrote: the digest
// proves the new file whatever its sources held. Content that the cache file holds
// alone (one link) is linked into place instead of copied when `link` is set: the
// download then reaches the stage written once, and the cache keeps the same file
// (verified again before any later use). Not flushed.
PlacedFile placeContent(const ManifestEntry& entry, const std::filesystem::path& cache,
                        const std::function<const ChunkSource*(const std::string&)>& found,
                        const std::filesystem::path& to, bool link, const std::function<void()>& step = {});

}  // namespace bwd
