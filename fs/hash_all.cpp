/*
 * Computes many SHA-256 digests at once by giving forEachFile one job per index, each of which
 * runs hashFile.
 */
#include "fs/hash_all.hpp"

#include "fs/each_file.hpp"

namespace bwd {
namespace fs = std::filesystem;

std::vector<std::string> hashAll(const std::vector<fs::path>& files, const TextProgress& progress,
                                 std::string_view label) {
    // Sized up front, because each job assigns straight into the slot of its own index.
    std::vector<std::string> digests(files.size());
    forEachFile(
        files.size(),
        [&](std::size_t index, const std::function<void()>& step) {
            digests[index] = hashFile(files[index], [&](const std::string&) { step(); });
        },
        progress, [&](std::size_t index) { return std::string(label) + files[index].filename().string(); },
        "Checking installed files...");
    return digests;
}

}  // namespace bwd
