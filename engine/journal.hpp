#pragma once

// The two state documents of a switch, both in the installation's state folder (their
// names live beside `stateDirectory`): the transaction journal, present only while a
// switch is in progress, and the installed record, which says what the installation
// holds. Both are written whole with atomicWrite as compact JSON.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/locations.hpp"

namespace bwd {

// What a journal or record says about a release.
struct ReleaseStamp {
    std::uint64_t sequence = 0;
    std::string revision;
};
ReleaseStamp releaseStamp(const nlohmann::json& document);

// The transaction journal: an update (`backup` names the folder the old tree goes
// to), with `fresh` a first installation (`staged` names the stage that moves to
// root), or with `repair` a repair in place (`staged` names the folder whose
// entries move over their damaged paths). The names are single components inside
// the state folder.
struct Journal {
    std::string root;  // the installation root's path text, exactly as given
    bool fresh = false;
    bool repair = false;
    std::string backup;
    std::string staged;
    ReleaseStamp release;
    // A repair's permission bits, set in this order once its entries are in place:
    // root-relative paths, each with its bits.
    std::vector<std::pair<std::string, std::uint32_t>> modes;
    // A repair's root-relative paths of the player's entries that stand in its way
    // or that the release does not name: moved aside, never removed.
    std::vector<std::string> kept;
    // Everything a repair put in its folder, root-relative, with its kind ('f' a
    // file, 'l' a link, 'd' a folder to make): recovery moves only these, and
    // refuses a folder that holds anything else.
    std::vector<std::pair<std::string, std::string>> placed;
};

// The journal as written to disk.
nlohmann::json journalDocument(const Journal& journal);
// The journal of stateFolder, or nullopt when none is there. The JSON reader's
// errors propagate for a damaged or incomplete one.
std::optional<Journal> readJournal(const std::filesystem::path& stateFolder);
// Writes the journal durably. Fails before writing anything when the root's path
// cannot be recorded.
void writeJournal(const std::filesystem::path& stateFolder, const Journal& journal);
// Removes the journal and makes the removal durable: the last step of every switch
// and of every recovery.
void removeJournal(const std::filesystem::path& stateFolder);

// Writes the installed record; `backup` is absent after a first installation.
void writeInstalledRecord(const std::filesystem::path& stateFolder, const ReleaseStamp& release,
                          const std::optional<std::string>& backup);

// The names the engine gives the folders it moves in and out of a state folder:
// "backup-" and a decimal number, and the stage folders of an update or an
// installation. Nothing else is ever moved to or from an installation's root.
bool isBackupName(std::string_view name);
bool isStageName(std::string_view name);

// Renames a tree to a name that must be free. Every rename of the engine goes
// through here: a switch never replaces something that appeared in its way (the
// standard rename would silently replace an empty folder).
void renameExclusive(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace bwd
