#include "engine/contents.hpp"

#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/failure.hpp"
#include "core/lock.hpp"
#include "engine/payloads.hpp"
#include "fs/file_stamp.hpp"
#include "net/download_cache.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

// Each distinct payload of the files the plan could not keep, in manifest order.
std::vector<PendingDownload> wantedPayloads(const std::vector<ManifestEntry>& files, const Plan& plan,
                                            const fs::path& cache) {
    std::unordered_set<std::string> requested;
    std::vector<PendingDownload> wanted;
    for (const ManifestEntry& entry : files) {
        if (entry.type != EntryType::File || plan.reused.count(entry.path)) continue;
        for (PendingDownload& item : payloadsOf(entry, cache)) {
            if (requested.insert(item.digest).second) wanted.push_back(std::move(item));
        }
    }
    return wanted;
}

// A compressed payload whose blob a cut-short decode left complete under its final
// name (a name only a verified download gets), proven again now.
bool compressedBlobPresent(const PendingDownload& item, const TextProgress& progress) {
    return item.compressed() && cachedPayload(compressedPath(item.path), item.zstdSize, item.zstdDigest, progress);
}

void report(const TextProgress& progress, const std::string& text) {
    if (progress) progress(text);
}

}  // namespace

CacheInUse useCache(const fs::path& stateFolder, const fs::path& cacheFolder) {
    CacheInUse cache{cacheFolder.empty() ? stateFolder / "cache" : cacheFolder, nullptr};
    if (fs::is_symlink(fs::symlink_status(cache.folder))) throw std::runtime_error("Unsafe download cache directory.");
    fs::create_directories(cache.folder);
    cache.lock = lockDownloadCache(cache.folder);
    return cache;
}

Contents neededContents(const std::vector<ManifestEntry>& files, const Plan& plan, const fs::path& stateFolder,
                        const fs::path& cache, const TextProgress& progress) {
    std::vector<PendingDownload> wanted = wantedPayloads(files, plan, cache);
    const std::vector<bool> cached = cachedPayloads(wanted, progress);

    Contents contents;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        PendingDownload& content = wanted[i];
        if (cached[i] || plan.chunks.count(content.digest) ||
            importCachedPayload(stateFolder / "cache" / content.digest, content.path, content.size, content.digest,
                                progress))
            continue;
        if (compressedBlobPresent(content, progress)) {
            contents.roomBytes = addBytes(contents.roomBytes, content.size);
            contents.decodable.push_back(std::move(content));
            continue;
        }
        contents.roomBytes = addBytes(contents.roomBytes, pendingDownload(content));
        contents.wireBytes = addBytes(contents.wireBytes, content.wireSize());
        contents.pending.push_back(std::move(content));
    }
    return contents;
}

void obtainContents(const Contents& contents, const ObtainBlob& obtainBlob, const ObtainPending& obtainPending,
                    const TextProgress& progress) {
    for (const PendingDownload& content : contents.decodable) {
        report(progress, "Preparing " + content.digest.substr(0, 12));
        decodePayload(content);
    }
    if (contents.pending.empty()) return;
    const auto mismatch = [] { return Failure(FailureKind::DamagedContent, "Downloaded file checksum mismatch."); };
    if (obtainPending) {
        obtainPending(contents.pending, progress);
        // The batch downloader checks each payload's digest as it arrives, and
        // placing hashes every file it makes from one: a second read here would be
        // a third hash of the same bytes. Only their presence and size are checked;
        // a payload whose bytes are wrong fails its placing, which plans again, and
        // the plan's cache check then removes it and fetches it anew.
        for (const PendingDownload& content : contents.pending) {
            const std::optional<FileStamp> stamp = regularFileStamp(content.path);
            if (!stamp || stamp->bytes != content.size) throw mismatch();
        }
        return;
    }
    // Without a batch downloader, each payload is fetched one at a time, in manifest
    // order, by a callable that may not check what it fetched: proven here.
    for (const PendingDownload& content : contents.pending) {
        report(progress, "Preparing " + content.digest.substr(0, 12));
        obtainBlob(content);
    }
    for (const bool verified : cachedPayloads(contents.pending, progress))
        if (!verified) throw mismatch();
}

std::uint64_t downloadSize(const std::vector<ManifestEntry>& files, const Plan& plan, const fs::path& stateFolder,
                           const fs::path& cacheFolder, const TextProgress& progress) {
    const CacheInUse cache = useCache(stateFolder, cacheFolder);
    return neededContents(files, plan, stateFolder, cache.folder, progress).wireBytes;
}

}  // namespace bwd
