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

// Reads each file entry of `entries` from `app` once, sets its `sha256` from those
// bytes and how it travels (`zstd`, `chunks`), and writes the blobs it needs into
// `blobs`. A content or chunk that `previous` (the verified entries of the release
// published before, whose blobs were durable before its manifest named them)
// stored already keeps that form, unread, when its blobs are in place with their
// sizes; any other blob found under its name counts only once its bytes prove to be
// that name. A file whose size is not the listed one is refused as changed. Blobs
// are not flushed: the caller flushes once. Runs on every core, the largest files
// first. `exempt` names a path whose content stays a plain blob.
Stored storeContents(const std::filesystem::path& app, std::vector<ManifestEntry>& entries,
                     const std::filesystem::path& blobs, const std::vector<ManifestEntry>& previous,
                     std::string_view exempt);

}  // namespace bwd::publish
