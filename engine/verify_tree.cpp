#include "engine/verify_tree.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "fs/hash_all.hpp"
#include "fs/paths.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

void verifyDirectory(const fs::path& full) {
    if (fs::is_symlink(fs::symlink_status(full)) || !fs::is_directory(full))
        throw std::runtime_error("Missing staged directory.");
}

// A file is intact when it is a link-free regular file of the listed size whose
// digest (computed beforehand, empty when the cheap tests failed) matches.
void verifyFile(const std::string& digest, const nlohmann::json& entry) {
    if (digest.empty() || digest != entry.at("sha256").get<std::string>())
        throw std::runtime_error("Staged file verification failed.");
}

// A link resolves inside the tree when following it as far as it exists (every link
// on the way included) stays below the tree. A link that cannot be resolved at all
// (a loop) leads nowhere inside.
bool resolvesInside(const fs::path& full, const fs::path& folder) {
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(full, error);
    if (error) return false;
    const fs::path container = fs::weakly_canonical(folder, error);
    if (error) return false;
    return inside(resolved, container);
}

void verifyLink(const fs::path& folder, const fs::path& full, const nlohmann::json& entry) {
    std::error_code error;
    const bool valid = fs::is_symlink(fs::symlink_status(full)) &&
                       fs::read_symlink(full, error).string() == entry.at("target").get<std::string>() &&
                       !error && resolvesInside(full, folder);
    if (!valid) throw std::runtime_error("Invalid staged symlink.");
}

void verifyMode(const fs::path& full, const nlohmann::json& entry) {
    const auto bits = static_cast<unsigned>(fs::status(full).permissions() & fs::perms::mask);
    if (bits != entry.at("mode").get<unsigned>()) throw std::runtime_error("Staged permissions differ from the release.");
}

}  // namespace

void verifyTree(const fs::path& folder, const nlohmann::json& manifest, const TextProgress& progress) {
    const nlohmann::json& files = manifest.at("files");
    // Every file that passes the cheap tests is hashed first, on several threads;
    // the checks then run in manifest order, so the first bad entry still decides
    // the message.
    std::vector<std::size_t> hashIndex(files.size(), static_cast<std::size_t>(-1));
    std::vector<fs::path> hashed;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const nlohmann::json& entry = files[i];
        if (entry.at("type").get<std::string>() != "file") continue;
        const std::string rel = relative(entry.at("path").get<std::string>());
        std::error_code error;
        if (!localFile(folder, rel) || fs::file_size(folder / rel, error) != entry.at("bytes").get<std::uint64_t>() ||
            error)
            continue;
        hashIndex[i] = hashed.size();
        hashed.push_back(folder / rel);
    }
    // Files are reported by hashAll as their hash is done; the entries it does not
    // hash are reported below.
    const std::vector<std::string> digests = hashAll(hashed, progress, "Verifying ");

    for (std::size_t i = 0; i < files.size(); ++i) {
        const nlohmann::json& entry = files[i];
        const std::string rel = relative(entry.at("path").get<std::string>());
        const fs::path full = folder / rel;
        if (progress && hashIndex[i] >= digests.size()) progress("Verifying " + full.filename().string());
        const std::string type = entry.at("type").get<std::string>();
        if (type == "directory") {
            verifyDirectory(full);
        } else if (type == "file") {
            verifyFile(hashIndex[i] < digests.size() ? digests[hashIndex[i]] : std::string(), entry);
        } else if (type == "symlink") {
            verifyLink(folder, full, entry);
            continue;
        }
        verifyMode(full, entry);
    }
}

}  // namespace bwd
