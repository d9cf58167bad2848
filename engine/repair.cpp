// Repair in place.
//
// How and why this file flushes (recovery depends on the order):
//  1. The repaired entries are built in stateFolder/"repair" at the paths they take
//     below root, through staging's own steps (contents, free space, downloads,
//     placing while hashing, each digest compared with the manifest), and the file
//     system is flushed once: every byte that will move into the installation is
//     durable, and proven, before any name there points at it.
//  2. The journal ("repair": true) is written with atomicWrite. It lists what the
//     repair folder holds, so that recovery moves nothing else.
//  3. The player's entries the journal lists (what the release does not name, and
//     what stands where the release needs another kind of entry) are renamed into
//     the kept folder beside the game; then each entry of the repair folder is
//     renamed over its path at root (a damaged file or link of the game's goes with
//     the rename), in one order; then the file system of root is flushed once. A
//     crash anywhere in this step leaves the journal, and recovery repeats the step
//     for what is left: the renames only ever go forward, so the next start always
//     ends with the repaired installation.
//  4. The folders' permission bits are set; the record of the installation's files
//     (what the check and the placing hashed, with each file's stamp) is written
//     with atomicWrite; then the journal is removed and the state folder flushed:
//     the commit.
// Unlike an update, nothing at root moves aside whole: the installed record and the
// backup it names (what a rollback restores) are never touched.

#include "engine/repair.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "engine/file_record.hpp"
#include "engine/kept_files.hpp"
#include "engine/opened_folder.hpp"
#include "engine/place_files.hpp"
#include "engine/stage.hpp"
#include "fs/atomic.hpp"
#include "fs/copy.hpp"
#include "fs/paths.hpp"
#include "net/download_cache.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

constexpr const char* repairName = "repair";
constexpr const char* unsafeFolder = "Unsafe installation staging path.";

std::uint32_t bitsOf(const fs::file_status& status) {
    return static_cast<std::uint32_t>(status.permissions()) & 07777;
}

// Whether a folder on the way from root to `rel` is not a real folder (a link, or
// missing): nothing is moved in or out through it.
bool throughLink(const fs::path& root, const fs::path& rel) {
    fs::path at = root;
    for (const fs::path& part : rel.parent_path()) {
        at /= part;
        if (!isRealFolder(at)) return true;
    }
    return false;
}

// Every folder from root down to the parent of `rel` is a real folder afterwards:
// what stands in the way of one (a link, a file) is kept aside, and a missing one
// is made. So no rename below can land outside root through a link. Returns the
// parent, opened for the caller's change inside it.
std::unique_ptr<OpenedFolder> makeRealParents(const fs::path& root, const fs::path& rel) {
    fs::path at = root;
    fs::path relAt;
    for (const fs::path& part : rel.parent_path()) {
        const OpenedFolder parent(at);
        at /= part;
        relAt /= part;
        const fs::file_status status = fs::symlink_status(at);
        if (fs::is_directory(status)) continue;
        if (fs::exists(status)) keepAside(root, relAt);
        fs::create_directory(at);
    }
    return std::make_unique<OpenedFolder>(at);
}

// What of the player's a repair moves aside: what the release does not name, and
// at a damaged entry's path a real folder where a file or link belongs, or
// anything but a folder where a folder belongs, or a file where a link belongs.
// Only the outermost of nested paths: a folder moves with what it holds.
std::vector<std::string> keptPaths(const fs::path& root, const std::vector<ManifestEntry>& files,
                                   const Damage& damage) {
    std::set<fs::path> paths(damage.unknown.begin(), damage.unknown.end());
    for (const std::size_t index : damage.entries) {
        const ManifestEntry& entry = files[index];
        const fs::path rel = relative(entry.path);
        if (throughLink(root, rel)) continue;
        const fs::file_status status = fs::symlink_status(root / rel);
        if (!fs::exists(status)) continue;
        const bool folder = fs::is_directory(status);
        const bool inTheWay = entry.type == EntryType::Directory ? !folder
                              : entry.type == EntryType::File    ? folder
                                                                 : folder || fs::is_regular_file(status);
        if (inTheWay) paths.insert(rel);
    }
    std::vector<std::string> outermost;
    std::optional<fs::path> last;
    for (const fs::path& path : paths) {
        if (last && inside(path, *last)) continue;
        outermost.push_back(path.string());
        last = path;
    }
    return outermost;
}

// What a repair put in its folder: each entry with its kind, for the journal, and
// each file with what placing hashed, for the record of the repaired installation.
struct RepairFolder {
    std::vector<std::pair<std::string, std::string>> placed;
    FileRecord files;
};

// Step 1: the repaired entries, at their paths below the repair folder, through
// the steps staging takes.
RepairFolder buildRepairFolder(const fs::path& root, const std::vector<ManifestEntry>& files, const Damage& damage,
                               const fs::path& stateFolder, const fs::path& cache, const fs::path& folder,
                               const ObtainBlob& obtainBlob, const ObtainPending& obtainPending,
                               const TextProgress& progress) {
    const Contents contents = neededContents(files, damage.plan, stateFolder, cache, progress);
    std::vector<std::size_t> selected;
    std::uint64_t placing = 0;
    for (const std::size_t index : damage.entries) {
        if (files[index].type != EntryType::File) continue;
        selected.push_back(index);
        placing = addBytes(placing, files[index].bytes);
    }
    downloadSpace(root.parent_path(), cache, placing, contents.roomBytes);
    obtainContents(contents, obtainBlob, obtainPending, progress);

    std::vector<std::pair<std::string, std::string>> placed;
    fs::create_directories(folder);
    for (const std::size_t index : damage.entries) {
        const ManifestEntry& entry = files[index];
        const std::string rel = relative(entry.path);
        const fs::path to = folder / rel;
        if (entry.type == EntryType::Directory) {
            fs::create_directories(to);
            placed.emplace_back(rel, "d");
            continue;
        }
        fs::create_directories(to.parent_path());
        if (entry.type == EntryType::Symlink) {
            if (progress) progress("Preparing " + to.filename().string());
            fs::create_symlink(entry.target, to);
            placed.emplace_back(rel, "l");
        } else {
            placed.emplace_back(rel, "f");
        }
    }
    const std::vector<PlacedFile> placedFiles = placeFiles(root, folder, cache, files, selected, damage.plan, progress);
    checkPlacedContents(folder, files, selected, placedFiles);
    syncFileSystem(folder);
    FileRecord record;
    for (const std::size_t index : selected)
        record[files[index].path] = RecordedFile{placedFiles[index].sha256, placedFiles[index].stamp};
    return {std::move(placed), std::move(record)};
}

// The record of the repaired installation: the files the check found intact as it
// recorded them, and the repaired ones as placing hashed them. Moving a repaired
// file into the game moved its change time; it is recorded when it is still the
// very file placed (device, inode, size and modification time), which nothing but
// the engine has touched in the state folder between its hash and its rename.
FileRecord repairedRecord(const fs::path& root, const FileRecord& intact, const FileRecord& repaired) {
    FileRecord record = intact;
    for (const auto& [path, file] : repaired) {
        const std::optional<FileStamp> now = regularFileStamp(root / relative(path));
        if (!now || now->device != file.stamp.device || now->inode != file.stamp.inode ||
            now->bytes != file.stamp.bytes || now->mtimeNs != file.stamp.mtimeNs)
            continue;
        record[path] = RecordedFile{file.sha256, *now};
    }
    return record;
}

// The bits the journal carries: files whose contents were right but not their bits,
// then every folder the release names, deepest first, so that a read-only folder
// closes after what it received. Recovery has no manifest: the journal is where
// they survive a crash.
std::vector<std::pair<std::string, std::uint32_t>> modesToSet(const std::vector<ManifestEntry>& files,
                                                              const Damage& damage) {
    std::vector<std::pair<std::string, std::uint32_t>> modes;
    for (std::size_t index : damage.modes)
        if (files[index].type == EntryType::File) modes.emplace_back(relative(files[index].path), files[index].mode);
    for (auto it = files.rbegin(); it != files.rend(); ++it)
        if (it->type == EntryType::Directory) modes.emplace_back(relative(it->path), it->mode);
    return modes;
}

bool hasKind(const fs::file_status& status, const std::string& kind) {
    if (kind == "f") return fs::is_regular_file(status);
    if (kind == "l") return fs::is_symlink(status);
    if (kind == "d") return fs::is_directory(status);
    return false;
}

// What the repair folder holds, each entry with the kind the journal gives it, in
// the order the moves take. Anything the journal did not place (a link where a
// folder was made, an entry it never wrote) refuses the whole folder.
std::vector<std::pair<fs::path, std::string>> checkedMoves(const fs::path& folder, const Journal& journal) {
    std::map<fs::path, std::string> listed;
    std::set<fs::path> ancestors;
    for (const auto& [path, kind] : journal.placed) {
        const fs::path rel = relative(path);
        listed.emplace(rel, kind);
        for (fs::path up = rel.parent_path(); !up.empty(); up = up.parent_path()) ancestors.insert(up);
    }
    std::vector<std::pair<fs::path, std::string>> moves;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path rel = it->path().lexically_relative(folder);
        const fs::file_status status = it->symlink_status();
        const auto at = listed.find(rel);
        if (at != listed.end() && hasKind(status, at->second)) {
            moves.emplace_back(rel, at->second);
            continue;
        }
        if (at == listed.end() && ancestors.count(rel) && fs::is_directory(status)) continue;
        throw std::runtime_error(unsafeFolder);
    }
    std::sort(moves.begin(), moves.end());
    return moves;
}

}  // namespace

Damage findDamage(const fs::path& root, const std::vector<ManifestEntry>& files, const Plan& plan) {
    Damage damage;
    damage.contentBytes = plan.changedBytes;
    damage.plan = plan;
    for (std::size_t index = 0; index < files.size(); ++index) {
        const ManifestEntry& entry = files[index];
        const fs::path full = root / relative(entry.path);
        const fs::file_status status = fs::symlink_status(full);
        bool right = false;
        switch (entry.type) {
        case EntryType::File:
            right = plan.reused.count(entry.path) > 0;
            break;
        case EntryType::Directory:
            right = fs::is_directory(status);
            break;
        case EntryType::Symlink: {
            std::error_code error;
            right = fs::is_symlink(status) && fs::read_symlink(full, error).string() == entry.target && !error;
            break;
        }
        }
        if (!right)
            damage.entries.push_back(index);
        else if (entry.type != EntryType::Symlink && bitsOf(status) != (entry.mode & 07777))
            damage.modes.push_back(index);
    }
    std::unordered_set<std::string> named;
    for (const ManifestEntry& entry : files) named.insert(relative(entry.path));
    damage.unknown = unnamedEntries(root, named);
    return damage;
}

KeptFiles repair(const fs::path& root, const std::vector<ManifestEntry>& files, const Damage& damage,
                 const nlohmann::json& header, const fs::path& stateFolder, const ObtainBlob& obtainBlob,
                 const TextProgress& progress, const fs::path& cacheFolder, const ObtainPending& obtainPending) {
    if (!isRealFolder(root)) throw std::runtime_error("The installed game is no longer there. Reopen the launcher.");
    const fs::path folder = stateFolder / repairName;
    const CacheInUse cache = useCache(stateFolder, cacheFolder);
    // A repair folder without a journal is an attempt that never reached its
    // first rename: nothing of it counts.
    removeTree(folder);

    Damage current = damage;
    RepairFolder placed;
    try {
        const auto build = [&] {
            return buildRepairFolder(root, files, current, stateFolder, cache.folder, folder, obtainBlob,
                                     obtainPending, progress);
        };
        try {
            placed = build();
        } catch (const SourceChanged& changed) {
            // As for staging: the game's files changed since the check, so one more
            // check sees them as they are now; a second change is the player's to stop.
            std::fprintf(stderr, "Checking again: %s\n", changed.what());
            removeTree(folder);
            current = findDamage(root, files, plan(root, files, progress));
            try {
                placed = build();
            } catch (const SourceChanged& twice) {
                std::fprintf(stderr, "%s\n", twice.what());
                throw std::runtime_error(installationChanged);
            }
        }
    } catch (...) {
        // Before the journal nothing at root depends on the folder: it goes now, not
        // at the next start.
        std::error_code ignored;  // the first error is the one to report
        fs::remove_all(folder, ignored);
        throw;
    }

    Journal journal;
    journal.root = root.string();
    journal.repair = true;
    journal.staged = repairName;
    journal.release = releaseStamp(header);
    journal.modes = modesToSet(files, current);
    journal.kept = keptPaths(root, files, current);
    journal.placed = std::move(placed.placed);
    writeJournal(stateFolder, journal);

    finishRepair(root, stateFolder, journal);
    // Before the commit, so that a repair that ends has its record; one cut short
    // keeps the previous record, which names files by their stamps and so only
    // matches the files it describes.
    writeFileRecordNow(installedFilesRecord(stateFolder), repairedRecord(root, current.plan.recorded, placed.files));
    removeJournal(stateFolder);
    return {keptFolder(root), journal.kept};
}

void finishRepair(const fs::path& root, const fs::path& stateFolder, const Journal& journal) {
    const fs::path folder = stateFolder / repairName;
    const bool filled = present(folder);
    if (filled && !isRealFolder(folder)) throw std::runtime_error(unsafeFolder);
    // Every check before the first move: a refused folder leaves everything as it was.
    const std::vector<std::pair<fs::path, std::string>> moves =
        filled ? checkedMoves(folder, journal) : std::vector<std::pair<fs::path, std::string>>{};

    for (const std::string& path : journal.kept) {
        // Names from the journal: only ever below root, never through a link.
        const fs::path rel = relative(path);
        if (!throughLink(root, rel) && present(root / rel)) keepAside(root, rel);
    }
    for (const auto& [rel, kind] : moves) {
        if (kind == "d") {
            makeRealParents(root, rel / "-");
            continue;
        }
        const auto parent = makeRealParents(root, rel);
        const fs::path target = root / rel;
        // A folder where the release has a file or link: the player's, and the
        // rename cannot replace it.
        if (isRealFolder(target)) keepAside(root, rel);
        fs::rename(folder / rel, target);
    }
    for (const auto& [path, mode] : journal.modes) {
        const fs::path rel = relative(path);
        const fs::path full = root / rel;
        if (!isLink(full) && fs::exists(fs::symlink_status(full)) && !throughLink(root, rel))
            fs::permissions(full, static_cast<fs::perms>(mode & 07777),
                            fs::perm_options::replace | fs::perm_options::nofollow);
    }
    syncFileSystem(root);
    if (filled) removeTree(folder);
}

}  // namespace bwd
