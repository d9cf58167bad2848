#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fs/hash.hpp"
#include "release/manifest.hpp"

namespace bwd {

// What an update has to fetch, and which installed files it can keep.
struct Plan {
    // Bytes of the distinct contents that the installation does not hold intact.
    std::uint64_t changedBytes = 0;
    // Bytes of all files of the new tree.
    std::uint64_t totalBytes = 0;
    // Manifest paths of the files whose installed copy is intact.
    std::set<std::string> reused;
};

// Compares the installation at root (which may be missing) with the entries of a
// validated manifest. Only reads. progress hears "Checking <name>" per file.
Plan plan(const std::filesystem::path& root, const std::vector<ManifestEntry>& files,
          const TextProgress& progress = {});

// Adds two byte counts, failing with "Update size overflow." when they do not fit.
std::uint64_t addBytes(std::uint64_t total, std::uint64_t bytes);

}  // namespace bwd
