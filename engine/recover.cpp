#include "engine/recover.hpp"

#include <stdexcept>
#include <string>

#include "core/locations.hpp"
#include "engine/journal.hpp"
#include "fs/atomic.hpp"
#include "fs/paths.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

bool present(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

// A folder named by the journal: one component, directly in the state folder.
fs::path journalFolder(const fs::path& stateFolder, const nlohmann::json& name, const char* unsafe) {
    fs::path folder = stateFolder / relative(name.get<std::string>());
    if (folder.parent_path() != stateFolder) throw std::runtime_error(unsafe);
    return folder;
}

// A first installation either moved the whole stage to root or did nothing.
void recoverFresh(const fs::path& root, const fs::path& stateFolder, const nlohmann::json& journal) {
    const fs::path staged = journalFolder(stateFolder, journal.at("staged"), "Unsafe installation staging path.");
    const ReleaseStamp release = releaseStamp(journal);
    const bool moved = !present(staged) && fs::is_directory(root) && !fs::is_symlink(fs::symlink_status(root));
    if (moved) writeInstalledRecord(stateFolder, release, std::nullopt);
    // Otherwise nothing was installed; a stage left behind is deleted by the next staging.
}

void recoverUpdate(const fs::path& root, const fs::path& stateFolder, const nlohmann::json& journal) {
    const std::string backupName = journal.at("backup").get<std::string>();
    const fs::path backup = journalFolder(stateFolder, journal.at("backup"), "Unsafe backup path.");
    const ReleaseStamp release = releaseStamp(journal);
    if (!fs::exists(root)) {
        if (!present(backup)) throw std::runtime_error("Recovery needs the previous installation.");
        renameExclusive(backup, root);
        syncDirectory(root.parent_path());
        return;  // rolled back: the installed record still describes the old tree
    }
    if (present(backup)) writeInstalledRecord(stateFolder, release, backupName);
}

}  // namespace

nlohmann::json recover(const fs::path& root, const fs::path& stateFolder) {
    const fs::path file = journalFile(stateFolder);
    if (!present(file)) return nullptr;
    nlohmann::json journal = nlohmann::json::parse(read(file));
    const nlohmann::json& owner = journal.at("root");
    if (!owner.is_string() || owner.get<std::string>() != root.string())
        throw std::runtime_error("Update recovery belongs to another installation.");
    if (journal.value("fresh", false))
        recoverFresh(root, stateFolder, journal);
    else
        recoverUpdate(root, stateFolder, journal);
    removeJournal(stateFolder);
    return journal;
}

}  // namespace bwd
