#include "engine/plan.hpp"

#include <stdexcept>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "fs/hash_all.hpp"
#include "fs/paths.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

// The cheap tests that decide whether a file is worth hashing: a link-free regular
// file of the listed size.
bool sizeMatches(const fs::path& root, const std::string& rel, std::uint64_t bytes) {
    if (!localFile(root, rel)) return false;
    std::error_code error;
    const std::uintmax_t size = fs::file_size(root / rel, error);
    return !error && size == bytes;
}

constexpr std::size_t notHashed = static_cast<std::size_t>(-1);

}  // namespace

std::uint64_t addBytes(std::uint64_t total, std::uint64_t bytes) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(total, bytes, &sum)) throw std::runtime_error("Update size overflow.");
    return sum;
}

Plan plan(const fs::path& root, const nlohmann::json& manifest, const TextProgress& progress) {
    struct Candidate {
        std::string path;
        std::string sha256;
        std::uint64_t bytes;
        std::size_t hashIndex;  // into `hashed`, or notHashed
    };
    Plan result;
    std::vector<Candidate> candidates;
    std::vector<fs::path> hashed;
    for (const nlohmann::json& entry : manifest.at("files")) {
        if (entry.at("type").get<std::string>() != "file") continue;
        std::string path = entry.at("path").get<std::string>();
        const std::string rel = relative(path);
        const auto bytes = entry.at("bytes").get<std::uint64_t>();
        result.totalBytes = addBytes(result.totalBytes, bytes);
        std::size_t hashIndex = notHashed;
        if (sizeMatches(root, rel, bytes)) {
            // Reported by hashAll when its hash is done.
            hashIndex = hashed.size();
            hashed.push_back(root / rel);
        } else if (progress) {
            progress("Checking " + fs::path(rel).filename().string());
        }
        candidates.push_back({std::move(path), entry.at("sha256").get<std::string>(), bytes, hashIndex});
    }

    const std::vector<std::string> digests = hashAll(hashed, progress, "Checking ");
    std::unordered_set<std::string> seen;
    for (Candidate& candidate : candidates) {
        if (candidate.hashIndex != notHashed && digests[candidate.hashIndex] == candidate.sha256) {
            result.reused.insert(std::move(candidate.path));
        } else if (seen.insert(candidate.sha256).second) {
            result.changedBytes = addBytes(result.changedBytes, candidate.bytes);
        }
    }
    return result;
}

}  // namespace bwd
