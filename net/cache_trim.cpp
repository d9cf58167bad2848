#include <cstdio>
#include <exception>
#include <string_view>
#include <system_error>

#include "core/lock.hpp"
#include "fs/hash.hpp"
#include "net/download_cache.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

// The digest a cache entry holds content of ("" for the lock and anything else a
// launcher never writes there, which stay).
std::string_view contentDigest(std::string_view name) {
    for (std::string_view suffix : {".zst.part", ".zst", ".decoding", ".part", ".installer", ".importing"}) {
        if (name.ends_with(suffix)) {
            name.remove_suffix(suffix.size());
            break;
        }
    }
    return isLowerHex(name, 64) ? name : std::string_view();
}

}  // namespace

void trimDownloadCache(const fs::path& folder, const std::set<std::string>& keep) {
    try {
        std::error_code error;
        if (!fs::is_directory(fs::symlink_status(folder, error))) return;
        const std::shared_ptr<Lock> lock = lockDownloadCache(folder);
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            const std::string_view digest = contentDigest(name);
            if (digest.empty() || keep.count(std::string(digest))) continue;
            // Links were never written here by a launcher: left for the cache's own
            // checks to refuse, and never followed.
            if (!fs::is_regular_file(it->symlink_status())) continue;
            fs::remove(it->path());
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Download cache not trimmed: %s\n", error.what());
    }
}

}  // namespace bwd
