#pragma once

// The second half of placing a release's files, shared by staging and repair: each
// file is cloned, linked, copied or assembled from its chunks into a folder of the
// engine's, hashed through the descriptor that wrote it, and that digest is
// compared with the manifest before anything can move into the game.

#include <cstddef>
#include <filesystem>
#include <vector>

#include "engine/plan.hpp"
#include "fs/copy.hpp"
#include "fs/hash.hpp"
#include "release/manifest.hpp"

namespace bwd {

// Places the file entries `selected` (indices into files, in manifest order) at
// folder/rel, whose parent folders exist: a kept file (in the plan's reused set)
// from root, any other from the cache, which holds every payload it needs, and
// the chunks the plan found also from the installed files. Runs on several
// threads; progress hears "Preparing <name>". placed[i] describes the file of
// entry i. Not flushed. A source that fails in any way but a disk's throws
// SourceChanged.
std::vector<PlacedFile> placeFiles(const std::filesystem::path& root, const std::filesystem::path& folder,
                                   const std::filesystem::path& cache, const std::vector<ManifestEntry>& files,
                                   const std::vector<std::size_t>& selected, const Plan& plan,
                                   const TextProgress& progress);

// Compares the digest and size of each placed file with its entry. A file
// assembled from chunks that each hold their digest but together are not the
// file was published wrong (DamagedContent); any other difference means a source
// changed under the plan (SourceChanged).
void checkPlacedContents(const std::filesystem::path& folder, const std::vector<ManifestEntry>& files,
                         const std::vector<std::size_t>& selected, const std::vector<PlacedFile>& placed);

// The indices of the file entries the plan does not keep.
std::vector<std::size_t> changedFiles(const std::vector<ManifestEntry>& files, const Plan& plan);

}  // namespace bwd
