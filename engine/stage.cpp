#include "engine/stage.hpp"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/failure.hpp"
#include "core/lock.hpp"
#include "engine/payloads.hpp"
#include "engine/verify_tree.hpp"
#include "fs/background_flush.hpp"
#include "fs/copy.hpp"
#include "fs/each_file.hpp"
#include "fs/paths.hpp"
#include "net/download_cache.hpp"

// How often each byte is read: the plan hashes every installed file of the right
// size (it must, to tell the player how much an update downloads), and the cache
// check hashes every cached content the stage needs (it must, to know what to
// download before anything is fetched). Placing then hashes each staged file once
// more, through the descriptor that made it, right after its clone or copy: the
// installed file may have changed since the plan read it and the cache is only
// locked against our own processes, so only a hash of the staged bytes themselves
// proves the stage. That hash is the verification's too: `verifyPlacedTree` checks
// that each path still holds the file that was hashed, instead of reading it a
// third time. A blob that the batch downloader fetched is hashed again by the cache
// check that follows, because the downloader is the caller's and its result is
// only trusted once proven here. Every pass runs on several threads.

namespace bwd {
namespace fs = std::filesystem;

namespace {

// Working sets of one staging run. The digests are views of the manifest's entries
// and of the pending list, which both outlive the run.
struct Contents {
    std::unordered_set<std::string_view> available;
    std::vector<PendingDownload> pending;
    std::uint64_t pendingBytes = 0;
    // The free-space check before any download passed: a disk that is full after it
    // was filled meanwhile.
    bool spaceChecked = false;
};

// Bytes placed between two early flushes of the stage.
constexpr std::uint64_t flushEvery = std::uint64_t{256} << 20;

void report(const TextProgress& progress, const std::string& text) {
    if (progress) progress(text);
}

std::string lastComponent(const std::string& rel) { return fs::path(rel).filename().string(); }

// Permission bits are set on the entry itself, never through a link: a staged tree
// may hold links, and a chmod that followed one could change a file elsewhere.
void setMode(const fs::path& full, std::uint32_t mode) {
    fs::permissions(full, static_cast<fs::perms>(mode), fs::perm_options::replace | fs::perm_options::nofollow);
}

bool reusedFile(const ManifestEntry& entry, const Plan& plan) {
    return entry.type == EntryType::File && plan.reused.count(entry.path) > 0;
}

// Each distinct payload of the files the plan could not reuse, in manifest order.
std::vector<PendingDownload> wantedPayloads(const std::vector<ManifestEntry>& files, const Plan& plan,
                                            const fs::path& cache) {
    std::unordered_set<std::string> requested;
    std::vector<PendingDownload> wanted;
    for (const ManifestEntry& entry : files) {
        if (entry.type != EntryType::File || reusedFile(entry, plan)) continue;
        for (PendingDownload& item : payloadsOf(entry, cache)) {
            if (requested.insert(item.digest).second) wanted.push_back(std::move(item));
        }
    }
    return wanted;
}

Contents gatherContents(const std::vector<ManifestEntry>& files, const Plan& plan,
                        const fs::path& stateFolder, const fs::path& cache, const TextProgress& progress) {
    std::vector<PendingDownload> wanted = wantedPayloads(files, plan, cache);
    const std::vector<bool> cached = cachedPayloads(wanted, progress);

    Contents contents;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        PendingDownload& content = wanted[i];
        if (cached[i] || plan.chunks.count(content.digest) ||
            importCachedPayload(stateFolder / "cache" / content.digest, content.path, content.size, content.digest,
                                progress))
            continue;
        contents.pendingBytes = addBytes(contents.pendingBytes, pendingDownload(content));
        contents.pending.push_back(std::move(content));
    }
    return contents;
}

// Without a batch downloader, each payload still missing is fetched one at a time,
// in manifest order, before the files are placed.
void obtainMissing(Contents& contents, const ObtainBlob& obtainBlob, const TextProgress& progress) {
    for (const PendingDownload& content : contents.pending) {
        if (contents.available.count(content.digest)) continue;
        report(progress, "Preparing " + content.digest.substr(0, 12));
        obtainBlob(content);
        std::error_code error;
        const bool verified = fs::file_size(content.path, error) == content.size && !error &&
                              hashFile(content.path, progress) == content.digest;
        if (!verified) throw Failure(FailureKind::DamagedContent, "Downloaded file checksum mismatch.");
        contents.available.insert(content.digest);
    }
}

// Every file of the new tree, cloned, linked, copied or assembled on several
// threads and hashed as it lands; placed[i] describes the file of entry i. A
// content downloaded for this stage is linked from the cache into the first file
// that needs it, so that its bytes are written once; other files holding the same
// content get copies of their own, so that no two files of the game share one.
std::vector<PlacedFile> placeFiles(const fs::path& root, const fs::path& stage, const fs::path& cache,
                                   const std::vector<ManifestEntry>& files, const Plan& plan,
                                   const TextProgress& progress) {
    std::vector<std::size_t> fileEntries;
    std::vector<bool> linkable(files.size(), false);
    std::unordered_set<std::string_view> linked;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i].type != EntryType::File) continue;
        fileEntries.push_back(i);
        if (!reusedFile(files[i], plan) && files[i].chunks.empty())
            linkable[i] = linked.insert(files[i].sha256).second;
    }
    std::vector<PlacedFile> placed(files.size());
    const auto found = [&plan](const std::string& digest) -> const ChunkSource* {
        const auto at = plan.chunks.find(digest);
        return at == plan.chunks.end() ? nullptr : &at->second;
    };
    // No flush per file: one flush at the end makes the whole stage durable (see
    // stage()). Meanwhile the file system is flushed in the background as the stage
    // grows, which vouches for nothing but lets the disk work alongside: a copied game
    // left for that one flush would keep the disk busy for seconds after the last
    // file, with nothing else to do, and would pile up in memory meanwhile.
    BackgroundFlush flush(flushEvery, [&stage] { syncFileSystem(stage); });
    forEachFile(
        fileEntries.size(),
        [&](std::size_t k, const std::function<void()>& step) {
            const std::size_t index = fileEntries[k];
            const ManifestEntry& entry = files[index];
            const std::string rel = relative(entry.path);
            placed[index] = reusedFile(entry, plan)
                                ? placeCopy(root / rel, stage / rel, entry.mode, step)
                                : placeContent(entry, cache, found, stage / rel, linkable[index], step);
            flush.written(entry.bytes);
        },
        progress, [&](std::size_t k) { return "Preparing " + lastComponent(files[fileEntries[k]].path); }, {});
    return placed;
}

// Removes the stage of a run that did not finish (cancelled, failed, interrupted
// by a changed file) before the error leaves `stage`: until then its bytes are on
// the player's disk for nothing. Dismissed once the stage is complete.
class StageGuard {
public:
    explicit StageGuard(fs::path stage) : stage_(std::move(stage)) {}
    ~StageGuard() {
        if (dismissed_) return;
        try {
            removeTree(stage_);
        } catch (const std::exception& error) {
            // The error that ended the run is the one the caller reports; the next
            // run (or recovery's caller) removes what stays.
            std::fprintf(stderr, "Unfinished stage not removed: %s\n", error.what());
        }
    }
    StageGuard(const StageGuard&) = delete;
    StageGuard& operator=(const StageGuard&) = delete;
    void dismiss() { dismissed_ = true; }

private:
    fs::path stage_;
    bool dismissed_ = false;
};

// Everything of `stage` after its cache is locked and the old stage removed.
// `contents` is the caller's, so that a failure can still tell what was pending.
void buildStage(const fs::path& root, const std::vector<ManifestEntry>& files, const Plan& plan,
                const fs::path& stateFolder, const fs::path& cache, const fs::path& stage, Contents& contents,
                const ObtainBlob& obtainBlob, const TextProgress& progress, const ObtainPending& obtainPending) {
    StageGuard unfinished(stage);
    contents = gatherContents(files, plan, stateFolder, cache, progress);
    downloadSpace(root.parent_path(), cache, plan.totalBytes, contents.pendingBytes);
    contents.spaceChecked = true;
    if (obtainPending && !contents.pending.empty()) {
        obtainPending(contents.pending, progress);
        const std::vector<bool> verified = cachedPayloads(contents.pending, progress);
        for (std::size_t i = 0; i < verified.size(); ++i) {
            if (!verified[i]) throw Failure(FailureKind::DamagedContent, "Downloaded file checksum mismatch.");
            contents.available.insert(contents.pending[i].digest);
        }
    }
    obtainMissing(contents, obtainBlob, progress);

    fs::create_directories(stage);
    for (const ManifestEntry& entry : files) {
        if (entry.type == EntryType::Directory) fs::create_directories(stage / relative(entry.path));
    }
    const std::vector<PlacedFile> placed = placeFiles(root, stage, cache, files, plan, progress);
    // Links after every file, so that no file is ever written through one.
    for (const ManifestEntry& entry : files) {
        if (entry.type != EntryType::Symlink) continue;
        const std::string rel = relative(entry.path);
        report(progress, "Preparing " + lastComponent(rel));
        fs::create_symlink(entry.target, stage / rel);
    }
    // Folders last, deepest listed last first, so a read-only folder has received its
    // contents before it closes.
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
        if (it->type == EntryType::Directory) setMode(stage / relative(it->path), it->mode);
    }

    // The invariant that matters: every staged byte and every staged directory entry
    // is durable before activation writes its journal and makes its first rename.
    // One flush of the file system here does for the whole tree what an fsync per
    // file would do at a fraction of the cost (and, unlike per-file fsyncs, also
    // covers the folders' entries); activation flushes once more before its journal.
    syncFileSystem(stage);
    verifyPlacedTree(stage, files, placed, progress);
    unfinished.dismiss();
}

}  // namespace

fs::path stageFolder(const fs::path& root, const fs::path& stateFolder) {
    return stateFolder / (root.extension() == ".app" ? "stage.app" : "stage");
}

std::uint64_t downloadSize(const std::vector<ManifestEntry>& files, const Plan& plan, const fs::path& cacheFolder) {
    std::uint64_t total = 0;
    for (const PendingDownload& item : wantedPayloads(files, plan, cacheFolder)) {
        std::error_code error;
        const bool complete = fs::is_regular_file(fs::symlink_status(item.path, error)) &&
                              fs::file_size(item.path, error) == item.size && !error;
        if (!complete && !plan.chunks.count(item.digest)) total = addBytes(total, item.wireSize());
    }
    return total;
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

fs::path stage(const fs::path& root, const std::vector<ManifestEntry>& files, const Plan& plan,
               const fs::path& stateFolder, const ObtainBlob& obtainBlob, const TextProgress& progress,
               const fs::path& cacheFolder, const ObtainPending& obtainPending) {
    const fs::path stage = stageFolder(root, stateFolder);
    const fs::path cache = cacheFolder.empty() ? stateFolder / "cache" : cacheFolder;
    if (fs::is_symlink(fs::symlink_status(cache))) throw std::runtime_error("Unsafe download cache directory.");
    fs::create_directories(cache);
    const std::shared_ptr<Lock> cacheLock = lockDownloadCache(cache);

    // A stage left by a cancelled or failed run is rebuilt from scratch anyway, and
    // until it goes its bytes count against the free space: removed first, so that
    // on a volume without clones it cannot fail the space check on every retry.
    removeTree(stage);
    Contents contents;
    try {
        buildStage(root, files, plan, stateFolder, cache, stage, contents, obtainBlob, progress, obtainPending);
    } catch (const std::exception& error) {
        if (failureKind(error) != FailureKind::NoSpace || !contents.spaceChecked) throw;
        // The stage is gone by now, so what the player must free is measured without
        // it: the whole tree and the downloads that are still to come.
        std::uint64_t remaining = 0;
        for (const PendingDownload& content : contents.pending) {
            if (!contents.available.count(content.digest))
                remaining = addBytes(remaining, pendingDownload(content));
        }
        throwSpaceShortfall(root.parent_path(), cache, plan.totalBytes, remaining, "update");
    }
    return stage;
}

}  // namespace bwd
