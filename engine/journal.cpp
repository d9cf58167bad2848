#include "engine/journal.hpp"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "core/locations.hpp"
#include "fs/atomic.hpp"
#include "fs/paths.hpp"
#include "platform/platform.hpp"

namespace bwd {
namespace fs = std::filesystem;

ReleaseStamp releaseStamp(const nlohmann::json& document) {
    return {document.at("sequence").get<std::uint64_t>(), document.at("revision").get<std::string>()};
}

nlohmann::json journalDocument(const Journal& journal) {
    nlohmann::json document{{"root", journal.root},
                            {"sequence", journal.release.sequence},
                            {"revision", journal.release.revision}};
    if (journal.fresh || journal.repair) {
        document[journal.fresh ? "fresh" : "repair"] = true;
        document["staged"] = journal.staged;
        if (journal.repair) {
            document["modes"] = journal.modes;
            document["kept"] = journal.kept;
            document["placed"] = journal.placed;
        }
    } else {
        document["backup"] = journal.backup;
    }
    return document;
}

std::optional<Journal> readJournal(const fs::path& stateFolder) {
    const fs::path file = journalFile(stateFolder);
    if (!fs::exists(fs::symlink_status(file))) return std::nullopt;
    const nlohmann::json document = nlohmann::json::parse(read(file));
    Journal journal;
    // A root that is no text names no installation: recovery refuses it as foreign.
    const nlohmann::json& root = document.at("root");
    if (root.is_string()) journal.root = root.get<std::string>();
    journal.fresh = document.value("fresh", false);
    journal.repair = !journal.fresh && document.value("repair", false);
    if (journal.fresh || journal.repair)
        journal.staged = document.at("staged").get<std::string>();
    else
        journal.backup = document.at("backup").get<std::string>();
    if (journal.repair) {
        journal.modes = document.at("modes").get<std::vector<std::pair<std::string, std::uint32_t>>>();
        // Absent from the journals of launchers that removed what stood in a repair's
        // way: such a journal lists nothing to move, and recovery refuses its folder.
        journal.kept = document.value("kept", std::vector<std::string>{});
        journal.placed = document.value("placed", std::vector<std::pair<std::string, std::string>>{});
    }
    journal.release = releaseStamp(document);
    return journal;
}

void writeJournal(const fs::path& stateFolder, const Journal& journal) {
    // JSON holds text; a path that is no valid UTF-8 cannot be recorded, and without
    // its journal a switch must not start.
    if (!isUtf8(journal.root))
        throw std::runtime_error("The installation folder's name cannot be used. Choose another installation folder.");
    atomicWrite(journalFile(stateFolder), journalDocument(journal).dump());
}

void removeJournal(const fs::path& stateFolder) {
    fs::remove(journalFile(stateFolder));
    syncDirectory(stateFolder);
}

void writeInstalledRecord(const fs::path& stateFolder, const ReleaseStamp& release,
                          const std::optional<std::string>& backup) {
    nlohmann::json record{{"sequence", release.sequence}, {"revision", release.revision}};
    if (backup) record["backup"] = *backup;
    atomicWrite(installedRecordFile(stateFolder), record.dump());
}

bool isBackupName(std::string_view name) {
    constexpr std::string_view prefix = "backup-";
    if (!name.starts_with(prefix)) return false;
    const std::string_view number = name.substr(prefix.size());
    // At most the digits of a 64-bit count of microseconds.
    return !number.empty() && number.size() <= 20 &&
           std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isStageName(std::string_view name) {
    return name == "stage.app" || name == "stage" || name == "installer-stage.app" || name == "installer-stage";
}

void renameExclusive(const fs::path& from, const fs::path& to) {
    if (!os::renameNoReplace(from, to))
        throw fs::filesystem_error("cannot rename", from, to, std::error_code(errno, std::generic_category()));
}

}  // namespace bwd
