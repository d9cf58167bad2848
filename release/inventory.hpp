#pragma once

// Describing a game app on disk in the manifest's `files` form: what the seal and
// the publishing tool record, and what the seal check compares against.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "release/manifest.hpp"

namespace bwd {

// Every entry below root, each folder before its contents and the names of a folder
// in byte order, with types, permission bits, sizes and link targets but no digests.
// `skip`, a relative path, is left out with everything below it (empty: nothing).
// Links are never followed; any other kind of entry throws "Unsupported update entry.".
std::vector<ManifestEntry> listTree(const std::filesystem::path& root, std::string_view skip = {});

// Hears the bytes hashed so far and the total to hash.
using HashProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Fills in the SHA-256 of every file entry; the file's size must still be the one
// listed, otherwise "<path> changed while it was read.".
void hashFiles(const std::filesystem::path& root, std::vector<ManifestEntry>& entries,
               const HashProgress& progress = {});

}  // namespace bwd
