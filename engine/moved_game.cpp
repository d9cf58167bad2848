#include "engine/moved_game.hpp"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "core/installation.hpp"
#include "core/installation_access.hpp"
#include "core/locations.hpp"
#include "core/lock.hpp"
#include "engine/journal.hpp"
#include "engine/recover.hpp"
#include "engine/stage.hpp"
#include "fs/atomic.hpp"
#include "fs/paths.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

// The backup named by the old state folder's record, when that record says the
// game at newRoot is what was installed there.
std::optional<std::string> backupToCarry(const fs::path& oldState, const fs::path& newRoot) {
    if (!isRealFolder(oldState) || present(journalFile(oldState))) return std::nullopt;
    const std::optional<nlohmann::json> record = readInstalledRecord(oldState);
    if (!record || !record->is_object()) return std::nullopt;
    const auto revision = record->find("revision");
    const auto backup = record->find("backup");
    if (revision == record->end() || backup == record->end() || !backup->is_string()) return std::nullopt;
    if (*revision != readReleaseIdentity(newRoot).revision) return std::nullopt;
    const std::string name = backup->get<std::string>();
    if (!isBackupName(name) || !isRealFolder(oldState / name)) return std::nullopt;
    return name;
}

}  // namespace

void adoptMovedState(const fs::path& oldRoot, const fs::path& newRoot) {
    try {
        if (oldRoot == newRoot || present(oldRoot) || !isReleaseBuild(newRoot)) return;
        const fs::path oldState = stateDirectory(oldRoot);
        const fs::path newState = stateDirectory(newRoot);
        if (oldState == newState || !backupToCarry(oldState, newRoot)) return;

        // The new place's locks (which also recover anything pending there), then
        // the old state folder's: nobody else may work on either meanwhile.
        const InstallationAccess access(newRoot, userUpdaterDirectory(),
                                        [](const fs::path& r, const fs::path& s) { recover(r, s); });
        if (!access.canUpdate()) return;
        const Lock oldLock(oldState / "update.lock");
        const std::optional<std::string> backup = backupToCarry(oldState, newRoot);
        if (!backup || present(installedRecordFile(newState)) || present(journalFile(newState))) return;

        // The backup first, the record last: until the record arrives nothing in the
        // new folder names the backup, and a crash in between only costs the
        // rollback, never the installed game.
        renameExclusive(oldState / *backup, newState / *backup);
        syncDirectory(oldState);
        syncDirectory(newState);
        atomicWrite(installedRecordFile(newState), read(installedRecordFile(oldState)));
        // What is left (stages, older backups, an older cache) belonged to a game
        // that is no longer there.
        removeTree(oldState);
        syncDirectory(oldState.parent_path());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Previous version not carried over: %s\n", error.what());
    }
}

}  // namespace bwd
