#pragma once

// The download cache once a game is in place: what every install, update and
// repair of the game does last.

#include <filesystem>
#include <vector>

#include "release/manifest.hpp"

namespace bwd {

// The game at `root` holds the release `files` whole: the cache at `cache` keeps
// no second copy of it (`trimDownloadCache`). Never throws.
void trimCacheToGame(const std::filesystem::path& cache, const std::filesystem::path& root,
                     const std::vector<ManifestEntry>& files);

}  // namespace bwd
