#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/file_record.hpp"
#include "fs/hash.hpp"
#include "release/manifest.hpp"

namespace bwd {

// Where a chunk's bytes may be read besides the cache: a range of a file that was
// hashed to the chunk's digest when it was found.
struct ChunkSource {
    std::filesystem::path file;
    std::uint64_t offset = 0;
};

// What an update has to fetch, and which installed files it can keep.
struct Plan {
    // Bytes of the distinct contents that the installation does not hold intact.
    std::uint64_t changedBytes = 0;
    // Bytes of all files of the new tree.
    std::uint64_t totalBytes = 0;
    // Manifest paths of the files whose installed copy is intact.
    std::set<std::string> reused;
    // Chunks of the changed files listed in chunks that the installed file at the same
    // path still holds, by digest: a small change inside a large file then fetches
    // only the chunks around it.
    std::unordered_map<std::string, ChunkSource> chunks;
    // The intact files with their digests and stamps, for the record of a repaired
    // installation: taken from the trusted record, or hashed while the file's stamp
    // held still and was at least two seconds old (a file written within the clock's
    // last tick could be written again without its times moving).
    FileRecord recorded;
};

// Compares the installation at root (which may be missing) with the entries of a
// validated manifest: hashes each installed file of the listed size, and cuts each
// installed file that changed and is listed in chunks. Only reads. progress hears "Checking <name>" per file.
Plan plan(const std::filesystem::path& root, const std::vector<ManifestEntry>& files,
          const TextProgress& progress = {});
// The same, taking the digest of every file that still has the stamp `trusted`
// recorded for it instead of hashing it (the update's plan; `readFileRecord`).
Plan plan(const std::filesystem::path& root, const std::vector<ManifestEntry>& files, const TextProgress& progress,
          const FileRecord& trusted);

// Adds two byte counts, failing with "Update size overflow." when they do not fit.
std::uint64_t addBytes(std::uint64_t total, std::uint64_t bytes);

}  // namespace bwd
