#include "engine/plan.hpp"

#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include "fs/paths.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

// The cheap tests first: a link-free regular file, then its size; only a file of
// the right size is hashed.
bool intact(const fs::path& root, const std::string& rel, std::uint64_t bytes, const std::string& sha256,
            const TextProgress& progress) {
    if (!localFile(root, rel)) return false;
    std::error_code error;
    const std::uintmax_t size = fs::file_size(root / rel, error);
    if (error || size != bytes) return false;
    return hashFile(root / rel, progress) == sha256;
}

}  // namespace

std::uint64_t addBytes(std::uint64_t total, std::uint64_t bytes) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(total, bytes, &sum)) throw std::runtime_error("Update size overflow.");
    return sum;
}

Plan plan(const fs::path& root, const nlohmann::json& manifest, const TextProgress& progress) {
    Plan result;
    std::unordered_set<std::string> seen;
    for (const nlohmann::json& entry : manifest.at("files")) {
        if (entry.at("type").get<std::string>() != "file") continue;
        const std::string path = entry.at("path").get<std::string>();
        const std::string rel = relative(path);
        const auto bytes = entry.at("bytes").get<std::uint64_t>();
        const auto sha256 = entry.at("sha256").get<std::string>();
        result.totalBytes = addBytes(result.totalBytes, bytes);
        if (progress) progress("Checking " + fs::path(rel).filename().string());
        if (intact(root, rel, bytes, sha256, progress)) {
            result.reused.insert(path);
        } else if (seen.insert(sha256).second) {
            result.changedBytes = addBytes(result.changedBytes, bytes);
        }
    }
    return result;
}

}  // namespace bwd
