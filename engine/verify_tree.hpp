#pragma once

#include <filesystem>
#include <vector>

#include "fs/copy.hpp"
#include "fs/hash.hpp"
#include "release/manifest.hpp"

namespace bwd {

// Proves that the tree at folder is what the manifest's entries list: every folder
// a real folder, every file link-free with its size and hash, every link with its
// text and resolving inside the tree, and the permission bits of folders and files.
// Entries that the manifest does not list are not looked at. progress hears
// "Verifying <name>" per entry.
void verifyTree(const std::filesystem::path& folder, const std::vector<ManifestEntry>& files,
                const TextProgress& progress = {});

// The same for a tree whose files were made by `placeCopy` (placed[i] for the file
// entry files[i]): instead of reading each file again, its digest is the one taken
// through the descriptor that wrote it, and the file at its path must still be that
// very file (same device and inode) with the listed size.
void verifyPlacedTree(const std::filesystem::path& folder, const std::vector<ManifestEntry>& files,
                      const std::vector<PlacedFile>& placed, const TextProgress& progress = {});

}  // namespace bwd
