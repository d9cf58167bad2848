#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fs/hash.hpp"

namespace bwd {

// The SHA-256 of every file, in the order given, hashed by several threads at once
// with `forEachFile`: progress hears label + the file's name as each file is
// finished, "Checking installed files..." for every 4 MiB hashed (as `hashFile`
// does), and label + the name of a file in hand whenever 100 ms passed without a
// report. A file that cannot be read fails as `hashFile` does; the first such
// failure in the given order is thrown.
std::vector<std::string> hashAll(const std::vector<std::filesystem::path>& files, const TextProgress& progress,
                                 std::string_view label);

}  // namespace bwd
