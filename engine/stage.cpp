#include "engine/stage.hpp"

#include <memory>
#include <stdexcept>
#include <unordered_set>

#include "core/lock.hpp"
#include "engine/verify_tree.hpp"
#include "fs/copy.hpp"
#include "fs/paths.hpp"
#include "net/download_cache.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

// Working sets of one staging run.
struct Contents {
    std::unordered_set<std::string> requested;
    std::unordered_set<std::string> available;
    std::vector<PendingDownload> pending;
    std::uint64_t pendingBytes = 0;
};

void report(const TextProgress& progress, const std::string& text) {
    if (progress) progress(text);
}

std::string lastComponent(const std::string& rel) { return fs::path(rel).filename().string(); }

// Permission bits are set on the entry itself, never through a link: a staged tree
// may hold links, and a chmod that followed one could change a file elsewhere.
void setMode(const fs::path& full, const nlohmann::json& entry) {
    fs::permissions(full, static_cast<fs::perms>(entry.at("mode").get<unsigned>()),
                    fs::perm_options::replace | fs::perm_options::nofollow);
}

Contents gatherContents(const nlohmann::json& manifest, const Plan& plan, const fs::path& stateFolder,
                        const fs::path& cache, const TextProgress& progress) {
    Contents contents;
    for (const nlohmann::json& entry : manifest.at("files")) {
        if (entry.at("type").get<std::string>() != "file") continue;
        if (plan.reused.count(entry.at("path").get<std::string>())) continue;
        const auto sha256 = entry.at("sha256").get<std::string>();
        if (!contents.requested.insert(sha256).second) continue;
        const auto bytes = entry.at("bytes").get<std::uint64_t>();
        const fs::path blob = cache / sha256;
        if (cachedPayload(blob, bytes, sha256, progress) ||
            importCachedPayload(stateFolder / "cache" / sha256, blob, bytes, sha256, progress)) {
            contents.available.insert(sha256);
            continue;
        }
        contents.pendingBytes = addBytes(contents.pendingBytes, pendingDownload(blob, bytes));
        contents.pending.push_back({sha256, bytes, blob});
    }
    return contents;
}

void placeFile(const fs::path& root, const fs::path& stage, const fs::path& cache, const std::string& rel,
               const nlohmann::json& entry, const Plan& plan, Contents& contents, const ObtainBlob& obtainBlob,
               const TextProgress& progress) {
    const fs::path target = stage / rel;
    // No flush per file: the whole stage is flushed once at the end (see stage()).
    if (plan.reused.count(entry.at("path").get<std::string>())) {
        cloneOrCopy(root / rel, target, Flush::Later);
    } else {
        const auto sha256 = entry.at("sha256").get<std::string>();
        const auto bytes = entry.at("bytes").get<std::uint64_t>();
        const fs::path blob = cache / sha256;
        if (!contents.available.count(sha256)) {
            obtainBlob(sha256, bytes, blob);
            std::error_code error;
            const bool verified = fs::file_size(blob, error) == bytes && !error && hashFile(blob, progress) == sha256;
            if (!verified) throw std::runtime_error("Downloaded file checksum mismatch.");
            contents.available.insert(sha256);
        }
        cloneOrCopy(blob, target, Flush::Later);
    }
    setMode(target, entry);
}

}  // namespace

fs::path stageFolder(const fs::path& root, const fs::path& stateFolder) {
    return stateFolder / (root.extension() == ".app" ? "stage.app" : "stage");
}

void removeTree(const fs::path& folder) {
    const fs::file_status status = fs::symlink_status(folder);
    if (fs::is_directory(status)) {
        // Open each folder before deleting inside it; the walk does not follow links.
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
        for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
            if (it->is_directory() && !it->is_symlink())
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add);
        }
    }
    fs::remove_all(folder);
}

fs::path stage(const fs::path& root, const nlohmann::json& manifest, const Plan& plan, const fs::path& stateFolder,
               const ObtainBlob& obtainBlob, const TextProgress& progress, const fs::path& cacheFolder,
               const ObtainPending& obtainPending) {
    const fs::path stage = stageFolder(root, stateFolder);
    const fs::path cache = cacheFolder.empty() ? stateFolder / "cache" : cacheFolder;
    if (fs::is_symlink(fs::symlink_status(cache))) throw std::runtime_error("Unsafe download cache directory.");
    fs::create_directories(cache);
    const std::shared_ptr<Lock> cacheLock = lockDownloadCache(cache);

    // A stage left by a cancelled or failed run is rebuilt from scratch anyway, and
    // until it goes its bytes count against the free space: removed first, so that
    // on a volume without clones it cannot fail the space check on every retry.
    removeTree(stage);
    Contents contents = gatherContents(manifest, plan, stateFolder, cache, progress);
    downloadSpace(root.parent_path(), cache, plan.totalBytes, contents.pendingBytes);
    if (obtainPending && !contents.pending.empty()) {
        obtainPending(contents.pending, progress);
        for (const PendingDownload& download : contents.pending) {
            if (!cachedPayload(download.path, download.size, download.digest, progress))
                throw std::runtime_error("Downloaded file checksum mismatch.");
            contents.available.insert(download.digest);
        }
    }

    fs::create_directories(stage);
    const nlohmann::json& files = manifest.at("files");
    for (const nlohmann::json& entry : files) {
        if (entry.at("type").get<std::string>() == "directory")
            fs::create_directories(stage / relative(entry.at("path").get<std::string>()));
    }
    for (const nlohmann::json& entry : files) {
        const std::string rel = relative(entry.at("path").get<std::string>());
        report(progress, "Preparing " + lastComponent(rel));
        const std::string type = entry.at("type").get<std::string>();
        if (type == "file")
            placeFile(root, stage, cache, rel, entry, plan, contents, obtainBlob, progress);
        else if (type == "symlink")
            fs::create_symlink(entry.at("target").get<std::string>(), stage / rel);
    }
    // Folders last, deepest listed last first, so a read-only folder has received its
    // contents before it closes.
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
        if (it->at("type").get<std::string>() == "directory")
            setMode(stage / relative(it->at("path").get<std::string>()), *it);
    }

    // The invariant that matters: every staged byte and every staged directory entry
    // is durable before activation writes its journal and makes its first rename.
    // One flush of the file system here does for the whole tree what an fsync per
    // file would do at a fraction of the cost (and, unlike per-file fsyncs, also
    // covers the folders' entries); activation flushes once more before its journal.
    syncFileSystem(stage);
    verifyTree(stage, manifest, progress);
    return stage;
}

}  // namespace bwd
