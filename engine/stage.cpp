#include "engine/stage.hpp"

#include <algorithm>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <utility>

#include "core/failure.hpp"
#include "core/lock.hpp"
#include "engine/contents.hpp"
#include "engine/file_record.hpp"
#include "engine/place_files.hpp"
#include "engine/verify_tree.hpp"
#include "fs/copy.hpp"
#include "fs/paths.hpp"
#include "net/download_cache.hpp"

// How often each byte is read: the plan hashes only the installed files whose
// stamp moved since the record of the installation's files was made (the switch
// that installed them left it; the explicit check and repair hash everything), and
// the cache check hashes every cached content the stage needs (it must, to know
// what to download before anything is fetched; the question's figure comes from
// the same check, so a cached content is read for it and again here, after the
// player took their time to answer). The batch downloader checks each payload as
// it arrives, and nothing reads it again before it is placed. Placing then hashes
// each staged file once, through the descriptor that made it, right after its
// clone, copy or link: the installed file may have changed since the plan looked
// at it and the cache is only locked against our own processes, so only a hash of
// the staged bytes themselves proves the stage. That digest is compared with the
// manifest first (`checkPlacedContents`), which tells a damaged download from a
// source that changed; it is the verification's too: `verifyPlacedTree` checks
// that each path still holds the file that was hashed, instead of reading it
// again; and, written with each file's stamp into the stage's record, it is what
// the seal check of the stage and the next update's plan take for each file that
// still has that stamp. Every pass runs on several threads.

namespace bwd {
namespace fs = std::filesystem;

namespace {

void report(const TextProgress& progress, const std::string& text) {
    if (progress) progress(text);
}

// Permission bits are set on the entry itself, never through a link: a staged tree
// may hold links, and a chmod that followed one could change a file elsewhere.
void setMode(const fs::path& full, std::uint32_t mode) {
    fs::permissions(full, static_cast<fs::perms>(mode), fs::perm_options::replace | fs::perm_options::nofollow);
}

// Removes the stage of a run that did not finish (cancelled, failed, interrupted
// by a changed file) before the error leaves `stage`: until then its bytes are on
// the player's disk for nothing. Its record of its files goes with it. Dismissed
// once the stage is complete.
class StageGuard {
public:
    StageGuard(fs::path stage, fs::path record) : stage_(std::move(stage)), record_(std::move(record)) {}
    ~StageGuard() {
        if (dismissed_) return;
        try {
            removeTree(stage_);
            fs::remove(record_);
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
    fs::path record_;
    bool dismissed_ = false;
};

// What `stage` still needs to know after a failure.
struct Run {
    Contents contents;
    // The free-space check before any download passed: a disk that is full after it
    // was filled meanwhile.
    bool spaceChecked = false;
};

// Everything of `stage` after its cache is locked and the old stage removed.
void buildStage(const fs::path& root, const std::vector<ManifestEntry>& files, const Plan& plan,
                const fs::path& stateFolder, const fs::path& cache, const fs::path& stage, Run& run,
                const ObtainBlob& obtainBlob, const TextProgress& progress, const ObtainPending& obtainPending) {
    StageGuard unfinished(stage, stagedFilesRecord(stateFolder));
    run.contents = neededContents(files, plan, stateFolder, cache, progress);
    downloadSpace(root.parent_path(), cache, plan.totalBytes, run.contents.roomBytes);
    run.spaceChecked = true;
    obtainContents(run.contents, obtainBlob, obtainPending, progress);

    fs::create_directories(stage);
    std::vector<std::size_t> fileEntries;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i].type == EntryType::Directory) fs::create_directories(stage / relative(files[i].path));
        if (files[i].type == EntryType::File) fileEntries.push_back(i);
    }
    const std::vector<PlacedFile> placed = placeFiles(root, stage, cache, files, fileEntries, plan, progress);
    checkPlacedContents(stage, files, fileEntries, placed);
    // Links after every file, so that no file is ever written through one.
    for (const ManifestEntry& entry : files) {
        if (entry.type != EntryType::Symlink) continue;
        const std::string rel = relative(entry.path);
        report(progress, "Preparing " + fs::path(rel).filename().string());
        fs::create_symlink(entry.target, stage / rel);
    }
    // Folders last, deepest listed last first, so a read-only folder has received its
    // contents before it closes.
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
        if (it->type == EntryType::Directory) setMode(stage / relative(it->path), it->mode);
    }

    // What placing hashed, for the seal check of the stage and, once switched in, the
    // plan of the next update: written before the flush below, which makes it
    // durable with the tree it describes.
    FileRecord record;
    for (const std::size_t i : fileEntries) record[files[i].path] = RecordedFile{placed[i].sha256, placed[i].stamp};
    writeFileRecord(stagedFilesRecord(stateFolder), record);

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
    const CacheInUse cache = useCache(stateFolder, cacheFolder);

    // A stage left by a cancelled or failed run is rebuilt from scratch anyway, and
    // until it goes its bytes count against the free space: removed first, so that
    // on a volume without clones it cannot fail the space check on every retry.
    removeTree(stage);
    fs::remove(stagedFilesRecord(stateFolder));
    Run run;
    try {
        try {
            buildStage(root, files, plan, stateFolder, cache.folder, stage, run, obtainBlob, progress,
                       obtainPending);
        } catch (const SourceChanged& changed) {
            // The installation or the cache changed since the plan read it (the
            // player answers the question at leisure, and the game may be running):
            // one more plan sees it as it is now. A second change in a row is the
            // player's to stop.
            std::fprintf(stderr, "Planning again: %s\n", changed.what());
            run = Run();
            const Plan again = bwd::plan(root, files, progress);
            try {
                buildStage(root, files, again, stateFolder, cache.folder, stage, run, obtainBlob, progress,
                           obtainPending);
            } catch (const SourceChanged& twice) {
                std::fprintf(stderr, "%s\n", twice.what());
                throw std::runtime_error(installationChanged);
            }
        }
    } catch (const std::exception& error) {
        if (failureKind(error) != FailureKind::NoSpace || !run.spaceChecked) throw;
        // The stage is gone by now, so what the player must free is measured without
        // it: the whole tree and the downloads that are still to come. A whole file
        // this attempt downloaded already takes its room in the cache, and is linked
        // into the stage there: it is not counted again.
        std::set<std::string> wholeFiles;
        for (const ManifestEntry& entry : files)
            if (entry.type == EntryType::File && entry.chunks.empty()) wholeFiles.insert(entry.sha256);
        const bool linking = sameVolume(root.parent_path(), cache.folder);
        std::uint64_t remaining = 0, tree = plan.totalBytes;
        for (const PendingDownload& content : run.contents.pending) {
            std::error_code error;
            const bool there = fs::is_regular_file(fs::symlink_status(content.path, error));
            if (!there) remaining = addBytes(remaining, pendingDownload(content));
            else if (linking && wholeFiles.count(content.digest)) tree -= std::min(tree, content.size);
        }
        throwSpaceShortfall(root.parent_path(), cache.folder, tree, remaining, "update");
    }
    return stage;
}

}  // namespace bwd
