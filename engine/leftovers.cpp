/*
 * Clears a state folder of backups and stages that are no longer needed. Both removals collect the
 * real folders with a matching name into a list, then delete them with removeTree. For backups the
 * installed record decides what stays, and exceptions end at standard error; for stages every
 * match goes, and exceptions reach the caller.
 */
#include "engine/leftovers.hpp"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/locations.hpp"
#include "engine/file_record.hpp"
#include "engine/journal.hpp"
#include "engine/ready_stage.hpp"
#include "engine/stage.hpp"
#include "fs/paths.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

// The entries of the state folder whose names pass `wanted`, real folders only.
template <typename Test>
std::vector<fs::path> foldersNamed(const fs::path& stateFolder, Test wanted) {
    std::vector<fs::path> found;
    std::error_code error;
    // The list is finished before a caller deletes from it, so no folder vanishes under the
    // iterator.
    for (fs::directory_iterator it(stateFolder, error), end; !error && it != end; it.increment(error)) {
        if (wanted(it->path().filename().string()) && isRealFolder(it->path())) found.push_back(it->path());
    }
    return found;
}

// The backup the installed record names, "" when it names none; nullopt when the
// record is missing or unreadable, so that nothing may be judged unused.
std::optional<std::string> namedBackup(const fs::path& stateFolder) {
    const std::optional<nlohmann::json> record = readInstalledRecord(stateFolder);
    if (!record || !record->is_object()) return std::nullopt;
    const auto backup = record->find("backup");
    // A record without the field leaves no backup in use; a field of another type gives no answer
    // and stops the removal.
    if (backup == record->end()) return std::string();
    if (!backup->is_string()) return std::nullopt;
    return backup->get<std::string>();
}

}  // namespace

void removeUnusedBackups(const fs::path& stateFolder) {
    try {
        // Looks at the link itself, so even a dangling one in the journal's place stops the
        // removal.
        if (!isRealFolder(stateFolder) || fs::exists(fs::symlink_status(journalFile(stateFolder)))) return;
        const std::optional<std::string> keep = namedBackup(stateFolder);
        if (!keep) return;
        for (const fs::path& backup : foldersNamed(stateFolder, [](const std::string& name) { return isBackupName(name); })) {
            // With backup-1 and backup-2 present and backup-2 in the record, only backup-1 goes.
            if (backup.filename() == *keep) continue;
            removeTree(backup);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Old backup not removed: %s\n", error.what());
    }
}

void removeStages(const fs::path& stateFolder) {
    for (const fs::path& stage : foldersNamed(stateFolder, [](const std::string& name) { return isStageName(name); }))
        removeTree(stage);
    // A missing record is no error: remove then just returns false.
    fs::remove(stagedFilesRecord(stateFolder));
    removeReadyLeftovers(stateFolder);
}

}  // namespace bwd
