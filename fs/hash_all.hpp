#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "fs/hash.hpp"

namespace bwd {

// The SHA-256 of every file, in the order given, hashed by several threads at once
// (a whole installation is hashed twice per update; one core's SHA-256 is slower
// than the disk). Progress is called on the calling thread only, with "Checking
// installed files..." for every 4 MiB hashed, as `hashFile` does; when it throws,
// the workers stop and the exception comes out. A file that cannot be read fails
// as `hashFile` does; the first such failure in the given order is thrown.
std::vector<std::string> hashAll(const std::vector<std::filesystem::path>& files, const TextProgress& progress);

}  // namespace bwd
