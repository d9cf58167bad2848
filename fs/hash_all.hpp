#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fs/hash.hpp"

namespace bwd {

// The SHA-256 of every file, in the order given, hashed by several threads at once
// (a whole installation is hashed twice per update; one core's SHA-256 is slower
// than the disk). Progress is called on the calling thread only, while the workers
// hash: with label + the file's name as each file is finished, with "Checking
// installed files..." for every 4 MiB hashed (as `hashFile` does), and with label +
// the name of a file in hand whenever 100 ms passed without a report, so that a
// window can repaint and notice a cancel. When progress throws, the workers stop and
// the exception comes out. A file that cannot be read fails as `hashFile` does; the
// first such failure in the given order is thrown, and files after it are no longer
// hashed once it is known.
std::vector<std::string> hashAll(const std::vector<std::filesystem::path>& files, const TextProgress& progress,
                                 std::string_view label);

}  // namespace bwd
