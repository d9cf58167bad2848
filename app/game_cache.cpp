#include "app/game_cache.hpp"

#include <cstdio>
#include <exception>

#include "fs/paths.hpp"
#include "net/download_cache.hpp"

namespace bwd {
namespace fs = std::filesystem;

void trimCacheToGame(const fs::path& cache, const fs::path& root, const std::vector<ManifestEntry>& files) {
    std::vector<InstalledContent> installed;
    try {
        for (const ManifestEntry& entry : files) {
            // A chunked file's content is never cached whole: its chunks go.
            if (entry.type == EntryType::File && entry.chunks.empty())
                installed.push_back({entry.sha256, root / relative(entry.path)});
        }
    } catch (const std::exception& error) {
        // The release was placed from these very paths; a path refused now leaves
        // the cache as it is until the next trim.
        std::fprintf(stderr, "Download cache not trimmed: %s\n", error.what());
        return;
    }
    trimDownloadCache(cache, installed);
}

}  // namespace bwd
