// A stage kept ready for the next start.
//
// How and why this file flushes (the next start trusts the record only because of
// this order). The stage it receives is whole on disk already: `stage` ended with a
// syncfs of its volume and its verification, and the caller checked its seal.
//  1. A ready release kept before goes, record first (removed, state folder
//     fsynced), then its folder: no record ever names a folder being removed.
//  2. Each staged file is stat'ed (device, inode, size, change and modification
//     times in nanoseconds). The renames that follow change none of these.
//  3. The stage folder is renamed to the ready folder (exclusive), the stage's
//     record of its files ("staged-files", flushed with the stage) to
//     "ready-files", and the state folder fsynced: the names are durable before a
//     record names them.
//  4. The record is written with atomicWrite (file fsync, rename, state folder
//     fsync). This is the commit: a crash before it leaves a ready folder without a
//     record, which the next start removes as a leftover.
// Taking it for a switch runs the other way: the ready folder and its record of
// files are renamed back to the stage's names and the state folder fsynced, then
// the record is removed (and the folder fsynced), and only then does `activate`
// write its journal. A crash between leaves a stage without a record: a leftover,
// the game untouched.

#include "engine/ready_stage.hpp"

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "core/locations.hpp"
#include "engine/file_record.hpp"
#include "engine/stage.hpp"
#include "engine/verify_tree.hpp"
#include "fs/atomic.hpp"
#include "fs/copy.hpp"
#include "fs/file_stamp.hpp"
#include "fs/paths.hpp"

namespace bwd {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

fs::path recordFile(const fs::path& stateFolder) { return stateFolder / "ready.json"; }

bool isReadyName(const std::string& name) { return name == "ready.app" || name == "ready"; }

// What the file system says of one staged file: [path, bytes, device, inode, ctime,
// mtime]. Any write, truncation, permission change or replacement changes one of them.
json fileRecord(const fs::path& folder, const std::string& path) {
    const std::optional<FileStamp> stamp = regularFileStamp(folder / relative(path));
    if (!stamp) throw std::runtime_error("Missing staged file.");
    return json::array({path, stamp->bytes, stamp->device, stamp->inode, stamp->ctimeNs, stamp->mtimeNs});
}

// The stage's record of its files (each digest its placing took, with the file's
// stamp) travels with the ready tree, so that the switch makes it the installed
// record as after any update and the next plan trusts it.
fs::path readyFilesRecord(const fs::path& stateFolder) { return stateFolder / "ready-files"; }

void moveIfPresent(const fs::path& from, const fs::path& to) {
    if (fs::exists(fs::symlink_status(from))) fs::rename(from, to);
}

void removeRecord(const fs::path& stateFolder) {
    std::error_code error;
    if (!fs::remove(recordFile(stateFolder), error) && error) throw fs::filesystem_error("remove", error);
    syncDirectory(stateFolder);
}

std::optional<json> readRecord(const fs::path& stateFolder) {
    const fs::path file = recordFile(stateFolder);
    if (!isRegular(file)) return std::nullopt;
    try {
        json record = json::parse(read(file));
        if (!record.is_object() || !record.at("folder").is_string() || !record.at("files").is_array())
            throw std::runtime_error("no ready record");
        if (!isReadyName(record.at("folder").get<std::string>())) throw std::runtime_error("no ready folder");
        return record;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Ready release record unreadable: %s\n", error.what());
        return json();
    }
}

}  // namespace

fs::path readyFolder(const fs::path& root, const fs::path& stateFolder) {
    return stateFolder / (root.extension() == ".app" ? "ready.app" : "ready");
}

void keepReady(const fs::path& root, const fs::path& stateFolder, const fs::path& staged,
               const std::vector<ManifestEntry>& files, const json& header, const std::string& manifestDigest,
               const std::string& from) {
    discardReady(root, stateFolder);
    json records = json::array();
    for (const ManifestEntry& entry : files)
        if (entry.type == EntryType::File) records.push_back(fileRecord(staged, entry.path));
    const fs::path ready = readyFolder(root, stateFolder);
    renameExclusive(staged, ready);
    moveIfPresent(stagedFilesRecord(stateFolder), readyFilesRecord(stateFolder));
    syncDirectory(stateFolder);
    const json record{{"folder", ready.filename().string()},
                      {"version", header.at("version")},
                      {"sequence", header.at("sequence")},
                      {"revision", header.at("revision")},
                      {"manifest", manifestDigest},
                      {"from", from},
                      {"files", std::move(records)}};
    atomicWrite(recordFile(stateFolder), record.dump());
}

std::optional<ReadyRelease> readyRelease(const fs::path& root, const fs::path& stateFolder) {
    const std::optional<json> record = readRecord(stateFolder);
    if (!record) return std::nullopt;
    try {
        if (record->is_null() || record->at("folder") != readyFolder(root, stateFolder).filename().string() ||
            !isRealFolder(readyFolder(root, stateFolder)))
            throw std::runtime_error("The ready release is incomplete.");
        ReadyRelease ready;
        ready.version = record->at("version").get<std::string>();
        ready.release = releaseStamp(*record);
        ready.manifest = record->at("manifest").get<std::string>();
        ready.from = record->at("from").get<std::string>();
        return ready;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Ready release discarded: %s\n", error.what());
        discardReady(root, stateFolder);
        return std::nullopt;
    }
}

bool readyIntact(const fs::path& root, const fs::path& stateFolder, const std::vector<ManifestEntry>& files) {
    const fs::path ready = readyFolder(root, stateFolder);
    try {
        const std::optional<json> record = readRecord(stateFolder);
        if (!record || record->is_null()) throw std::runtime_error("no ready record");
        const json& recorded = record->at("files");
        std::vector<PlacedFile> placed(files.size());
        std::size_t next = 0;
        for (std::size_t i = 0; i < files.size(); ++i) {
            const ManifestEntry& entry = files[i];
            if (entry.type != EntryType::File) continue;
            if (next == recorded.size() || recorded.at(next).at(0) != entry.path)
                throw std::runtime_error("the record lists other files than the release");
            if (fileRecord(ready, entry.path) != recorded.at(next))
                throw std::runtime_error(entry.path + " changed since it was staged");
            ++next;
            // The digest its placing proved, which the stage's own verification
            // compared with this very manifest entry before the record was taken.
            placed[i] = PlacedFile{entry.sha256, entry.bytes, recorded.at(next - 1).at(2).get<std::uint64_t>(),
                                   recorded.at(next - 1).at(3).get<std::uint64_t>()};
        }
        if (next != recorded.size()) throw std::runtime_error("the record lists other files than the release");
        verifyPlacedTree(ready, files, placed);
        return true;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Ready release not intact: %s\n", error.what());
        return false;
    }
}

fs::path takeReady(const fs::path& root, const fs::path& stateFolder) {
    const fs::path staged = stageFolder(root, stateFolder);
    removeTree(staged);
    renameExclusive(readyFolder(root, stateFolder), staged);
    moveIfPresent(readyFilesRecord(stateFolder), stagedFilesRecord(stateFolder));
    syncDirectory(stateFolder);
    removeRecord(stateFolder);
    return staged;
}

void discardReady(const fs::path& root, const fs::path& stateFolder) {
    if (fs::exists(fs::symlink_status(recordFile(stateFolder)))) removeRecord(stateFolder);
    const fs::path ready = readyFolder(root, stateFolder);
    if (isRealFolder(ready)) removeTree(ready);
    fs::remove(readyFilesRecord(stateFolder));
}

void removeReadyLeftovers(const fs::path& stateFolder) {
    std::optional<json> record = readRecord(stateFolder);
    std::string named;
    if (record && !record->is_null()) named = record->at("folder").get<std::string>();
    if (record && (named.empty() || !isRealFolder(stateFolder / named))) {
        removeRecord(stateFolder);
        named.clear();
    }
    for (const char* name : {"ready.app", "ready"}) {
        if (name != named && isRealFolder(stateFolder / name)) removeTree(stateFolder / name);
    }
    if (named.empty()) fs::remove(readyFilesRecord(stateFolder));
}

}  // namespace bwd
