// The switch from one installed tree to another.
//
// How and why this file flushes (recovery depends on every step below, in order).
// Before any of it, root must still be a real folder and the stage a folder the
// engine made in the state folder, none of whose links leads out of it: a journal
// is only written for a switch whose renames can happen and whose tree may become
// the game, so recovery never meets one it cannot finish or undo.
//  0. syncfs on the stage's file system. Staging places its files without flushing
//     each one; this is the single flush that makes every staged byte and every
//     staged directory entry durable. It must come before the journal: once the
//     journal exists, recovery may confirm whatever tree the renames put at root,
//     so that tree has to be whole on disk before any name points at it.
//  1. The journal is written with atomicWrite (file fsync, rename, state folder
//     fsync; a state folder it has to create is flushed into its parent first). It is durable before the first rename, so a crash after any rename
//     always finds it.
//  2. Rename root to the backup, then fsync root's parent (the name left) and the
//     state folder (the name arrived). Flushing both before the next rename means
//     that after power loss the disk never shows the stage at root while the old
//     tree is still at root too, nor neither tree where recovery expects one.
//  3. Rename the stage to root, then fsync root's parent. Now the new tree is in
//     place durably; a crash from here on is rolled forward by recovery.
//  4. The stage's record of its files (written before the flush of step 0) is
//     renamed to the installation's, then the installed record is written with
//     atomicWrite, whose flush of the state folder also makes that rename durable:
//     durable before the journal goes, so the record never lags behind a finished
//     switch. A crash before the rename leaves the previous record, which only
//     costs a hash pass: a record names each file by its stamp, and no file of the
//     new tree has the stamp of one of the old.
//  5. The journal is removed and the state folder fsynced: the commit of the whole
//     transaction. Until this flush, recovery redoes steps 4 and 5 harmlessly.
// installNew follows the same order with one rename (exclusive) instead of two.

#include "engine/activate.hpp"

#include <chrono>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <stdexcept>
#include <string>

#include "engine/file_record.hpp"
#include "engine/journal.hpp"
#include "engine/leftovers.hpp"
#include "fs/atomic.hpp"
#include "fs/copy.hpp"
#include "fs/link_walk.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

void report(const StepProgress& progress, int step) {
    if (progress) progress(step);
}

bool realFolder(const fs::path& path) { return fs::is_directory(fs::symlink_status(path)); }

// The stage's record of its files becomes the installation's. A tree switched in
// without one (a rollback's backup, a stage made from an installer image) keeps
// the record there is: it names files by their stamps, so it only ever matches
// files it describes. A rename that fails fails the switch like every other step
// after the tree is in place: recovery confirms the new tree.
void takeStagedRecord(const fs::path& stage, const fs::path& stateFolder) {
    if (!isStageName(stage.filename().string())) return;
    const fs::path staged = stagedFilesRecord(stateFolder);
    if (!fs::exists(fs::symlink_status(staged))) return;
    fs::rename(staged, installedFilesRecord(stateFolder));
}

// Only a folder the engine made (a stage, or a backup that a rollback switches back
// in) is ever moved to root, and only when it is a real folder in the state folder.
void checkStage(const fs::path& stage, const fs::path& stateFolder) {
    const std::string name = stage.filename().string();
    if (stage.parent_path() != stateFolder || !(isStageName(name) || isBackupName(name)) || !realFolder(stage))
        throw std::runtime_error("Unsafe installation staging path.");
}

// Every link of the tree, followed through the links it meets on the way, stays
// inside it: a tree put at root becomes the game, and a link that climbs out of it
// would let the game (and every later step that reads it) reach files elsewhere.
// Judged from the links on disk, with the walk the manifest check uses.
void refuseEscapingLinks(const fs::path& tree) {
    std::unordered_map<std::string, std::string> targets;
    for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_symlink())
            targets.emplace(it->path().lexically_relative(tree).generic_string(), fs::read_symlink(it->path()).string());
    }
    const auto targetOf = [&](const std::string& path) -> std::optional<std::string_view> {
        const auto link = targets.find(path);
        if (link == targets.end()) return std::nullopt;
        return std::string_view(link->second);
    };
    const auto fail = [](LinkFault) { throw std::runtime_error("Invalid staged symlink."); };
    LinkWalk walk(targetOf, fail);
    for (const auto& [path, target] : targets) walk.check(path, target);
}

// "backup-" + microseconds since the epoch; two switches in the same microsecond, or
// a clock that went back onto an existing backup, take the next free number.
std::string backupName(const fs::path& stateFolder) {
    using namespace std::chrono;
    auto micros = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    for (;; ++micros) {
        std::string name = "backup-" + std::to_string(micros);
        if (!fs::exists(fs::symlink_status(stateFolder / name))) return name;
    }
}

}  // namespace

void activate(const fs::path& root, const fs::path& stage, const fs::path& stateFolder,
              const nlohmann::json& manifest, const StepProgress& progress) {
    // An installation moved or deleted while the update downloaded: no journal may
    // be written for a switch whose first rename cannot happen.
    if (!realFolder(root)) throw std::runtime_error("The installed game is no longer there. Reopen the launcher.");
    checkStage(stage, stateFolder);
    refuseEscapingLinks(stage);
    const ReleaseStamp release = releaseStamp(manifest);
    const std::string backup = backupName(stateFolder);
    const fs::path backupFolder = stateFolder / backup;
    const fs::path parent = root.parent_path();

    syncFileSystem(stage);

    Journal journal;
    journal.root = root.string();
    journal.backup = backup;
    journal.release = release;
    writeJournal(stateFolder, journal);
    report(progress, 0);

    renameExclusive(root, backupFolder);
    syncDirectory(parent);
    syncDirectory(stateFolder);
    report(progress, 1);

    try {
        renameExclusive(stage, root);
        syncDirectory(parent);
    } catch (...) {
        // Put the old tree back so the installation is usable at once. When the
        // stage did reach root (only its flush failed) the exclusive rename refuses
        // and nothing moves: the journal still stands, and recovery confirms the new
        // tree. Either way the original error is the one worth reporting.
        try {
            renameExclusive(backupFolder, root);
            syncDirectory(parent);
        } catch (const std::exception&) {
        }
        throw;
    }
    report(progress, 2);

    takeStagedRecord(stage, stateFolder);
    writeInstalledRecord(stateFolder, release, backup);
    removeJournal(stateFolder);
    // Committed. Only the backup just made can be restored from now on (a rollback
    // switches it in and makes the newer tree the backup); older ones only take space.
    removeUnusedBackups(stateFolder);
}

void installNew(const fs::path& root, const fs::path& stage, const fs::path& stateFolder,
                const nlohmann::json& manifest, const StepProgress& progress) {
    if (fs::exists(fs::symlink_status(root)))
        throw std::runtime_error("That location already exists. Choose another installation folder.");
    checkStage(stage, stateFolder);
    refuseEscapingLinks(stage);
    const ReleaseStamp release = releaseStamp(manifest);

    syncFileSystem(stage);

    Journal journal;
    journal.root = root.string();
    journal.fresh = true;
    journal.staged = stage.filename().string();
    journal.release = release;
    writeJournal(stateFolder, journal);
    report(progress, 0);

    moveTreeNew(stage, root);
    syncDirectory(root.parent_path());
    syncDirectory(stateFolder);
    report(progress, 1);

    takeStagedRecord(stage, stateFolder);
    writeInstalledRecord(stateFolder, release, std::nullopt);
    removeJournal(stateFolder);
}

}  // namespace bwd
