#include "engine/recover.hpp"

#include <stdexcept>
#include <string>

#include "core/locations.hpp"
#include "engine/journal.hpp"
#include "engine/leftovers.hpp"
#include "engine/repair.hpp"
#include "engine/stage.hpp"
#include "fs/atomic.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

// Unlike fs/paths' present(), an entry that cannot be examined throws: recovery must
// never take an unreadable backup or root for a missing one and act on that.
bool presentOrThrow(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }
bool realFolder(const fs::path& path) { return fs::is_directory(fs::symlink_status(path)); }

// A first installation either moved the whole stage to root or did nothing.
void recoverFresh(const fs::path& root, const fs::path& stateFolder, const Journal& journal) {
    if (!isStageName(journal.staged)) throw std::runtime_error("Unsafe installation staging path.");
    const fs::path staged = stateFolder / journal.staged;
    const bool moved = !presentOrThrow(staged) && realFolder(root);
    if (moved) writeInstalledRecord(stateFolder, journal.release, std::nullopt);
    // Otherwise nothing was installed; a stage left behind is deleted by the next staging.
}

// Only a folder the engine itself moved aside is ever moved back or confirmed: a
// journal naming anything else (the held lock file, a link, a folder of the user's)
// is refused before anything moves or the record changes.
void recoverUpdate(const fs::path& root, const fs::path& stateFolder, const Journal& journal) {
    if (!isBackupName(journal.backup)) throw std::runtime_error("Unsafe backup path.");
    const fs::path backup = stateFolder / journal.backup;
    if (presentOrThrow(backup) && !realFolder(backup)) throw std::runtime_error("Unsafe backup path.");
    if (!presentOrThrow(root)) {
        // Without a backup the first rename never happened: the installation went
        // away on its own (moved or deleted meanwhile) and there is nothing to put
        // back. The journal ends; keeping it would lock the installation for good.
        if (!presentOrThrow(backup)) return;
        renameExclusive(backup, root);
        syncDirectory(root.parent_path());
        return;  // rolled back: the installed record still describes the old tree
    }
    if (presentOrThrow(backup)) writeInstalledRecord(stateFolder, journal.release, journal.backup);
}

// A repair only ever moves forward: what its folder still holds goes into place.
void recoverRepair(const fs::path& root, const fs::path& stateFolder, const Journal& journal) {
    if (journal.staged != "repair") throw std::runtime_error("Unsafe installation staging path.");
    // A game moved away meanwhile is repaired where it is by the next check; nothing
    // may be built at its old place.
    if (!realFolder(root)) {
        removeTree(stateFolder / journal.staged);
        return;
    }
    finishRepair(root, stateFolder, journal);
}

}  // namespace

nlohmann::json recover(const fs::path& root, const fs::path& stateFolder) {
    const std::optional<Journal> journal = readJournal(stateFolder);
    if (!journal) {
        // Recovery runs whenever an updater takes the installation: the moment to
        // drop backups that earlier switches left and the record no longer names.
        removeUnusedBackups(stateFolder);
        // A repair that died before its journal changed nothing at root.
        if (fs::exists(fs::symlink_status(stateFolder / "repair"))) removeTree(stateFolder / "repair");
        return nullptr;
    }
    if (journal->root != root.string()) throw std::runtime_error("Update recovery belongs to another installation.");
    // A switch that died while writing a document left its temporary file; recovery
    // holds the update lock that every writer of these documents takes.
    removeAbandonedTemporaries(journalFile(stateFolder));
    removeAbandonedTemporaries(installedRecordFile(stateFolder));
    if (journal->fresh)
        recoverFresh(root, stateFolder, *journal);
    else if (journal->repair)
        recoverRepair(root, stateFolder, *journal);
    else
        recoverUpdate(root, stateFolder, *journal);
    removeJournal(stateFolder);
    removeUnusedBackups(stateFolder);
    return journalDocument(*journal);
}

}  // namespace bwd
