#pragma once

// Small game trees for the engine's tests: built from a list of entries, described
// by a manifest of the release format, and compared exactly.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace bwd::testing {

struct TreeEntry {
    std::string path;
    char type = 'f';  // 'f' file, 'd' directory, 'l' symbolic link
    unsigned mode = 0644;
    std::string data;  // a file's content or a link's target
};

TreeEntry dir(std::string path, unsigned mode = 0755);
TreeEntry file(std::string path, std::string content, unsigned mode = 0644);
TreeEntry link(std::string path, std::string target);

// Creates the entries below folder (which is created), folder modes last.
void buildTree(const std::filesystem::path& folder, const std::vector<TreeEntry>& entries);

// A manifest that passes validation, listing the entries in their order.
nlohmann::json manifestFor(const std::vector<TreeEntry>& entries, std::uint64_t sequence, const std::string& revision);

// Puts every file content of the entries into a download cache, named by digest.
void seedCache(const std::filesystem::path& cache, const std::vector<TreeEntry>& entries);

// Every entry below folder, links not followed, each described by type, mode,
// size, digest or target, and (withTimes) its modification time.
std::map<std::string, std::string> snapshot(const std::filesystem::path& folder, bool withTimes = true);

// Empty when folder holds exactly what the manifest lists (verifyTree passes and
// nothing else is there); otherwise why not.
std::string treeMismatch(const std::filesystem::path& folder, const nlohmann::json& manifest);

}  // namespace bwd::testing
