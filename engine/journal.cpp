#include "engine/journal.hpp"

#include <cerrno>
#include <system_error>

#include "core/locations.hpp"
#include "fs/atomic.hpp"
#include "platform/platform.hpp"

namespace bwd {
namespace fs = std::filesystem;

fs::path journalFile(const fs::path& stateFolder) { return stateFolder / "transaction.json"; }

fs::path installedRecordFile(const fs::path& stateFolder) { return stateFolder / "installed.json"; }

std::optional<nlohmann::json> readInstalledRecord(const fs::path& stateFolder) {
    const fs::path file = installedRecordFile(stateFolder);
    if (!fs::exists(fs::symlink_status(file))) return std::nullopt;
    return nlohmann::json::parse(read(file));
}

ReleaseStamp releaseStamp(const nlohmann::json& document) {
    return {document.at("sequence").get<std::uint64_t>(), document.at("revision").get<std::string>()};
}

void writeInstalledRecord(const fs::path& stateFolder, const ReleaseStamp& release,
                          const std::optional<std::string>& backup) {
    nlohmann::json record{{"sequence", release.sequence}, {"revision", release.revision}};
    if (backup) record["backup"] = *backup;
    atomicWrite(installedRecordFile(stateFolder), record.dump());
}

void removeJournal(const fs::path& stateFolder) {
    fs::remove(journalFile(stateFolder));
    syncDirectory(stateFolder);
}

void renameExclusive(const fs::path& from, const fs::path& to) {
    if (!os::renameNoReplace(from, to))
        throw fs::filesystem_error("cannot rename", from, to, std::error_code(errno, std::generic_category()));
}

}  // namespace bwd
