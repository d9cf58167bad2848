#pragma once

// The two state documents of a switch, both in the installation's state folder: the
// transaction journal ("transaction.json"), present only while a switch is in
// progress, and the installed record ("installed.json"), which says what the
// installation holds. Both are written whole with atomicWrite as compact JSON.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace bwd {

std::filesystem::path journalFile(const std::filesystem::path& stateFolder);
std::filesystem::path installedRecordFile(const std::filesystem::path& stateFolder);

// The installed record, or nullopt when none was written yet. The JSON reader's
// errors propagate for a damaged one.
std::optional<nlohmann::json> readInstalledRecord(const std::filesystem::path& stateFolder);

// What a journal or record says about a release.
struct ReleaseStamp {
    std::uint64_t sequence = 0;
    std::string revision;
};
ReleaseStamp releaseStamp(const nlohmann::json& document);

// Writes the installed record; `backup` is absent after a first installation.
void writeInstalledRecord(const std::filesystem::path& stateFolder, const ReleaseStamp& release,
                          const std::optional<std::string>& backup);

// Removes the journal and makes the removal durable: the last step of every switch
// and of every recovery.
void removeJournal(const std::filesystem::path& stateFolder);

// Renames a tree to a name that must be free. Every rename of the engine goes
// through here: a switch never replaces something that appeared in its way (the
// standard rename would silently replace an empty folder).
void renameExclusive(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace bwd
