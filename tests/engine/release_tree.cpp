/*
 * Turns a list of entries into the forms the engine's tests need: a tree on disk, a manifest that
 * describes it and a cache of its contents. As all three come from the same list, sizes, digests
 * and modes agree unless a test changes one of them. For checking, snapshot() describes a folder
 * entry by entry, and treeMismatch() combines verifyTree() with a snapshot to compare a folder
 * with a manifest.
 */
#include "release_tree.hpp"

#include <sys/stat.h>

#include <set>

#include "engine/verify_tree.hpp"
#include "fs/hash.hpp"
#include "support/temp_dir.hpp"

namespace bwd::testing {
namespace fs = std::filesystem;

TreeEntry dir(std::string path, unsigned mode) { return {std::move(path), 'd', mode, {}}; }
TreeEntry file(std::string path, std::string content, unsigned mode) {
    return {std::move(path), 'f', mode, std::move(content)};
}
// The mode of a link goes only into the manifest; buildTree() does not apply it on disk.
TreeEntry link(std::string path, std::string target) { return {std::move(path), 'l', 0755, std::move(target)}; }

void buildTree(const fs::path& folder, const std::vector<TreeEntry>& entries) {
    fs::create_directories(folder);
    for (const TreeEntry& entry : entries) {
        const fs::path full = folder / entry.path;
        if (entry.type == 'd') {
            fs::create_directories(full);
        } else if (entry.type == 'f') {
            writeFile(full, entry.data);
            // Set after the content is written, since a read-only mode would get in the way of
            // writing.
            fs::permissions(full, static_cast<fs::perms>(entry.mode));
        } else {
            fs::create_symlink(entry.data, full);
        }
    }
    // Folder modes wait until the contents exist, because a folder without write permission would
    // take no new entries. Going backwards handles "a/b" before "a" when parents are listed first,
    // so a restrictive parent cannot block the way to its child.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        if (it->type == 'd') fs::permissions(folder / it->path, static_cast<fs::perms>(it->mode));
}

nlohmann::json manifestFor(const std::vector<TreeEntry>& entries, std::uint64_t sequence, const std::string& revision) {
    nlohmann::json files = nlohmann::json::array();
    for (const TreeEntry& entry : entries) {
        // JSON holds the mode as a plain number, so 0644 appears as 420.
        nlohmann::json item{{"path", entry.path}, {"mode", entry.mode}};
        if (entry.type == 'd') {
            item["type"] = "directory";
        } else if (entry.type == 'f') {
            item["type"] = "file";
            item["sha256"] = sha256Hex(entry.data);
            item["bytes"] = entry.data.size();
        } else {
            item["type"] = "symlink";
            item["target"] = entry.data;
        }
        files.push_back(item);
    }
    return {{"schema", 1},
            {"protocol", 1},
            {"platform", "macos"},
            {"architecture", "arm64"},
            {"revision", revision},
            {"sequence", sequence},
            {"minimum_os", "12.0"},
            {"version", "1.0." + std::to_string(sequence)},
            {"entrypoint", "Contents/MacOS/BWDGame"},
            {"files", files}};
}

void seedCache(const fs::path& cache, const std::vector<TreeEntry>& entries) {
    fs::create_directories(cache);
    // Files with equal content share a digest and so end up as one cache file.
    for (const TreeEntry& entry : entries)
        if (entry.type == 'f') writeFile(cache / sha256Hex(entry.data), entry.data);
}

std::map<std::string, std::string> snapshot(const fs::path& folder, bool withTimes) {
    std::map<std::string, std::string> result;
    // A folder that does not exist gives an empty map, not an error, so states before and after
    // can be compared even when nothing is there.
    if (!fs::exists(fs::symlink_status(folder))) return result;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        struct stat info {};
        ::lstat(it->path().c_str(), &info);
        // The number holds the type bits as well as the permissions, in decimal: a regular file
        // with mode 0644 gives 33188, followed by its size and digest.
        std::string text = std::to_string(info.st_mode) + " ";
        if (S_ISREG(info.st_mode)) text += std::to_string(info.st_size) + " " + hashFile(it->path());
        if (S_ISLNK(info.st_mode)) text += fs::read_symlink(it->path()).string();
        if (withTimes && !S_ISLNK(info.st_mode))
            text += " " + std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
        result[fs::relative(it->path(), folder).string()] = text;
    }
    return result;
}

std::string treeMismatch(const fs::path& folder, const nlohmann::json& manifest) {
    // Checked without following links, so a link to a perfect tree is still a mismatch.
    if (!fs::is_directory(fs::symlink_status(folder))) return "no folder at " + folder.string();
    try {
        // verifyTree() reports a difference by throwing, and its message becomes the answer.
        verifyTree(folder, manifestEntries(manifest));
    } catch (const std::exception& e) {
        return e.what();
    }
    // Second half of the comparison: a path on disk that the manifest does not list is a mismatch
    // too. Times are left out of this snapshot, as only the paths are used.
    std::set<std::string> listed;
    for (const auto& entry : manifest.at("files")) listed.insert(entry.at("path").get<std::string>());
    for (const auto& [path, description] : snapshot(folder, false))
        if (!listed.count(path)) return "unlisted entry " + path;
    return {};
}

}  // namespace bwd::testing
