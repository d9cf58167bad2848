#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <map>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/lock.hpp"
#include "fs/hash.hpp"
#include "net/download_cache.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

// The digest a cache entry holds content of ("" for the lock and anything else a
// launcher never writes there, which stay), and whether the entry is that content
// complete under its own name.
std::pair<std::string_view, bool> contentDigest(std::string_view name) {
    bool whole = true;
    for (std::string_view suffix : {".zst.part", ".zst", ".decoding", ".part", ".installer", ".importing"}) {
        if (name.ends_with(suffix)) {
            name.remove_suffix(suffix.size());
            whole = false;
            break;
        }
    }
    if (!isLowerHex(name, 64)) return {std::string_view(), false};
    return {name, whole};
}

using FileIdentity = std::pair<dev_t, ino_t>;

// The files of the game, by content: a cache entry that is one of them is the
// game's own bytes under a second name.
std::multimap<std::string, FileIdentity> installedFiles(const std::vector<InstalledContent>& installed) {
    std::multimap<std::string, FileIdentity> files;
    for (const InstalledContent& content : installed) {
        struct stat info {};
        if (::lstat(content.file.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            files.emplace(content.sha256, FileIdentity{info.st_dev, info.st_ino});
    }
    return files;
}

bool isInstalledFile(const std::multimap<std::string, FileIdentity>& files, std::string_view digest,
                     const fs::path& entry) {
    struct stat info {};
    if (::lstat(entry.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink < 2) return false;
    const auto [first, last] = files.equal_range(std::string(digest));
    for (auto it = first; it != last; ++it)
        if (it->second == FileIdentity{info.st_dev, info.st_ino}) return true;
    return false;
}

}  // namespace

void trimDownloadCache(const fs::path& folder, const std::vector<InstalledContent>& installed) {
    try {
        std::error_code error;
        if (!fs::is_directory(fs::symlink_status(folder, error))) return;
        const std::shared_ptr<Lock> lock = lockDownloadCache(folder);
        const std::multimap<std::string, FileIdentity> files = installedFiles(installed);
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            const auto [digest, whole] = contentDigest(name);
            if (digest.empty()) continue;
            if (whole && isInstalledFile(files, digest, it->path())) continue;
            // Links were never written here by a launcher: left for the cache's own
            // checks to refuse, and never followed.
            if (!fs::is_regular_file(it->symlink_status())) continue;
            fs::remove(it->path());
        }
        if (error) std::fprintf(stderr, "Download cache not read to its end: %s\n", error.message().c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Download cache not trimmed: %s\n", error.what());
    }
}

}  // namespace bwd
