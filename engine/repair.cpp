// Repair in place.
//
// How and why this file flushes (recovery depends on the order):
//  1. The repaired entries are built in stateFolder/"repair" at the paths they take
//     below root, and the file system is flushed once: every byte that will move
//     into the installation is durable before any name there points at it.
//  2. The journal ("repair": true) is written with atomicWrite.
//  3. Each entry of the repair folder is renamed over its path at root (the damaged
//     file or link goes with the rename), in one order; then the file system of
//     root is flushed once. A crash anywhere in this step leaves the journal, and
//     recovery moves what is left in the repair folder: the renames only ever
//     go forward, so the next start always ends with the repaired installation.
//  4. The folders' permission bits are set, then the journal is removed and the
//     state folder flushed: the commit.
// Unlike an update, nothing at root moves aside whole: the installed record and the
// backup it names (what a rollback restores) are never touched.

#include "engine/repair.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include "core/failure.hpp"
#include "core/lock.hpp"
#include "engine/journal.hpp"
#include "engine/payloads.hpp"
#include "fs/atomic.hpp"
#include "fs/copy.hpp"
#include "fs/paths.hpp"
#include "net/download_cache.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

constexpr const char* repairName = "repair";

std::uint32_t bitsOf(const fs::file_status& status) {
    return static_cast<std::uint32_t>(status.permissions()) & 07777;
}

// Whether a folder on the way from root to `rel` is a link.
bool throughLink(const fs::path& root, const fs::path& rel) {
    fs::path at = root;
    for (const fs::path& part : rel.parent_path()) {
        at /= part;
        if (!isRealFolder(at)) return true;
    }
    return false;
}

// Opens a folder for its owner when it is closed (a release may ship read-only
// ones) and closes it again when it goes out of scope: no bits change for good.
class OpenedFolder {
public:
    explicit OpenedFolder(fs::path folder) : folder_(std::move(folder)) {
        if (::access(folder_.c_str(), W_OK | X_OK) == 0) return;
        bits_ = fs::symlink_status(folder_).permissions();
        fs::permissions(folder_, fs::perms::owner_write | fs::perms::owner_exec, fs::perm_options::add);
    }
    ~OpenedFolder() {
        if (!bits_) return;
        std::error_code ignored;  // the next check reports bits that stayed open
        fs::permissions(folder_, *bits_, fs::perm_options::replace, ignored);
    }
    OpenedFolder(const OpenedFolder&) = delete;
    OpenedFolder& operator=(const OpenedFolder&) = delete;

private:
    fs::path folder_;
    std::optional<fs::perms> bits_;
};

// Every folder from root down to the parent of `rel` is a real folder afterwards:
// what stands in the way of one (a link, a file) goes, and a missing one is made.
// So no rename below can land outside root through a link. Returns the parent,
// opened for the caller's change inside it.
std::unique_ptr<OpenedFolder> makeRealParents(const fs::path& root, const fs::path& rel) {
    fs::path at = root;
    for (const fs::path& part : rel.parent_path()) {
        const OpenedFolder parent(at);
        at /= part;
        const fs::file_status status = fs::symlink_status(at);
        if (fs::is_directory(status)) continue;
        if (fs::exists(status)) fs::remove(at);
        fs::create_directory(at);
    }
    return std::make_unique<OpenedFolder>(at);
}

// The installation's entries that its release does not name, for the player to
// know what a repair left alone.
std::vector<std::string> unknownEntries(const fs::path& root, const std::vector<ManifestEntry>& files) {
    std::unordered_set<std::string> named;
    for (const ManifestEntry& entry : files) named.insert(relative(entry.path));
    std::vector<std::string> unknown;
    if (!isRealFolder(root)) return unknown;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(root).string();
        if (named.count(rel)) continue;
        unknown.push_back(rel);
        // Nothing inside an unknown folder is named either.
        if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
    }
    std::sort(unknown.begin(), unknown.end());
    return unknown;
}

// The contents the damaged files need, in the cache; downloaded when missing.
void obtainContents(const std::vector<ManifestEntry>& files, const Damage& damage, const fs::path& cache,
                    const ObtainBlob& obtainBlob, const TextProgress& progress, const ObtainPending& obtainPending) {
    std::set<std::string> requested;
    std::vector<PendingDownload> wanted;
    for (std::size_t index : damage.entries) {
        const ManifestEntry& entry = files[index];
        if (entry.type != EntryType::File) continue;
        for (PendingDownload& item : payloadsOf(entry, cache))
            if (requested.insert(item.digest).second) wanted.push_back(std::move(item));
    }
    const std::vector<bool> cached = cachedPayloads(wanted, progress);
    std::vector<PendingDownload> pending;
    for (std::size_t i = 0; i < wanted.size(); ++i)
        if (!cached[i]) pending.push_back(wanted[i]);
    if (pending.empty()) return;
    if (obtainPending) {
        obtainPending(pending, progress);
    } else {
        for (const PendingDownload& content : pending) obtainBlob(content);
    }
    for (const bool verified : cachedPayloads(pending, progress))
        if (!verified) throw Failure(FailureKind::DamagedContent, "Downloaded file checksum mismatch.");
}

// Step 1: the repaired entries, at their paths below the repair folder.
void buildRepairFolder(const std::vector<ManifestEntry>& files, const Damage& damage, const fs::path& cache,
                       const fs::path& folder, const TextProgress& progress) {
    fs::create_directories(folder);
    for (std::size_t index : damage.entries) {
        const ManifestEntry& entry = files[index];
        const fs::path to = folder / relative(entry.path);
        // A missing folder travels as an empty one, made at root by the moves.
        if (entry.type == EntryType::Directory) {
            fs::create_directories(to);
            continue;
        }
        fs::create_directories(to.parent_path());
        if (progress) progress("Preparing " + to.filename().string());
        if (entry.type == EntryType::Symlink)
            fs::create_symlink(entry.target, to);
        else
            placeContent(entry, cache, {}, to, false);
    }
    syncFileSystem(folder);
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

}  // namespace

Damage findDamage(const fs::path& root, const std::vector<ManifestEntry>& files, const Plan& plan) {
    Damage damage;
    damage.contentBytes = plan.changedBytes;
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
    damage.unknown = unknownEntries(root, files);
    return damage;
}

void repair(const fs::path& root, const std::vector<ManifestEntry>& files, const Damage& damage,
            const nlohmann::json& header, const fs::path& stateFolder, const ObtainBlob& obtainBlob,
            const TextProgress& progress, const fs::path& cacheFolder, const ObtainPending& obtainPending) {
    if (!isRealFolder(root)) throw std::runtime_error("The installed game is no longer there. Reopen the launcher.");
    for (const std::string& rel : damage.unknown)
        std::fprintf(stderr, "Not part of the game, left as it is: %s\n", rel.c_str());
    const fs::path folder = stateFolder / repairName;
    const fs::path cache = cacheFolder.empty() ? stateFolder / "cache" : cacheFolder;
    if (fs::is_symlink(fs::symlink_status(cache))) throw std::runtime_error("Unsafe download cache directory.");
    fs::create_directories(cache);
    const std::shared_ptr<Lock> cacheLock = lockDownloadCache(cache);
    // A repair folder without a journal is an attempt that never reached its
    // first rename: nothing of it counts.
    removeTree(folder);

    try {
        obtainContents(files, damage, cache, obtainBlob, progress, obtainPending);
        buildRepairFolder(files, damage, cache, folder, progress);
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
    journal.modes = modesToSet(files, damage);
    writeJournal(stateFolder, journal);

    finishRepair(root, stateFolder, journal.modes);
    removeJournal(stateFolder);
}

void finishRepair(const fs::path& root, const fs::path& stateFolder,
                  const std::vector<std::pair<std::string, std::uint32_t>>& modes) {
    const fs::path folder = stateFolder / repairName;
    if (!isRealFolder(folder)) return;
    // Files and links move; an empty folder stands for a folder to make.
    std::vector<fs::path> moves;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_symlink() || !it->is_directory() || fs::is_empty(it->path()))
            moves.push_back(it->path().lexically_relative(folder));
    }
    std::sort(moves.begin(), moves.end());
    for (const fs::path& rel : moves) {
        const fs::path from = folder / rel;
        if (isRealFolder(from)) {
            makeRealParents(root, rel / "-");
            continue;
        }
        const auto parent = makeRealParents(root, rel);
        const fs::path target = root / rel;
        // A folder where the release has a file: the rename cannot replace it.
        if (isRealFolder(target)) removeTree(target);
        fs::rename(from, target);
    }
    for (const auto& [path, mode] : modes) {
        // Names from the journal: only ever below root, never through a link.
        const fs::path rel = relative(path);
        const fs::path full = root / rel;
        if (!isLink(full) && fs::exists(fs::symlink_status(full)) && !throughLink(root, rel))
            fs::permissions(full, static_cast<fs::perms>(mode & 07777),
                            fs::perm_options::replace | fs::perm_options::nofollow);
    }
    syncFileSystem(root);
    removeTree(folder);
}

}  // namespace bwd
