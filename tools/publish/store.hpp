#pragma once

// Storing a release's contents as the blobs of a tree: each content compressed with
// zstd when that saves space, and each large file as content-defined chunks, each
// chunk a blob of its own (compressed the same way), so that the next release's
// changed files share every chunk they did not change.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "release/manifest.hpp"

namespace bwd::publish {

// zstd level of the stored blobs. Level 3 (zstd's default) keeps most of what the
// higher levels save on game and program files (a few percent less than 9, at
// three to four times the speed), so publishing stays near the pace of reading the
// app; the launcher decodes any level at the same speed.
inline constexpr int compressionLevel = 3;

// A compressed form is kept only when it saves at least 1/32 of the bytes: below
// that (media, archives, anything already compressed) the plain blob costs the
// launcher nothing to decode.
bool worthCompressing(std::uint64_t plain, std::uint64_t compressed);

struct Stored {
    std::size_t newBlobs = 0;
    std::size_t keptBlobs = 0;
    // Bytes of all the blobs the release names, as they are stored.
    std::uint64_t storedBytes = 0;
};

// Writes the blob of each content of `entries` (file entries read from `app`) into
// `blobs` and sets how each travels (`zstd`, `chunks`). A form that `previous` (the
// entries of the release published before) gives a content is kept as it is when
// its blobs are in place and prove to be what their names say. Every content is
// checked against its entry's digest as it is read: an app that changed since it
// was hashed is refused. Blobs are not flushed: the caller flushes once. Runs on
// every core. `exempt` names a path whose content stays a plain blob.
Stored storeContents(const std::filesystem::path& app, std::vector<ManifestEntry>& entries,
                     const std::filesystem::path& blobs, const std::vector<ManifestEntry>& previous,
                     std::string_view exempt);

}  // namespace bwd::publish
