/*
 * Turns a folder on disk into manifest entries in two passes. listTree walks the tree and records
 * what lstat reports, without opening a file's contents; hashFiles then reads each listed file and
 * adds its digest. The second pass relies on the sizes of the first, both for its progress total
 * and to notice a file whose size has changed in between.
 */
#include "release/inventory.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "fs/hash.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

// Bytes that one progress call of hashFile stands for.
constexpr std::uint64_t hashReportBytes = 4 * 1024 * 1024;

struct stat lstatOf(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) throw std::runtime_error("Cannot read " + path.string());
    return info;
}

void listFolder(const fs::path& root, const std::string& folder, std::string_view skip,
                std::vector<ManifestEntry>& entries) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder.empty() ? root : root / folder))
        names.push_back(item.path().filename().string());
    // Directory iteration has no defined order, so sorting makes the list repeatable. The order
    // holds per folder, not over whole paths: folder "a" is followed by "a/x" and only then by
    // "a.b", although "a.b" sorts before "a/x" as text.
    std::sort(names.begin(), names.end());

    for (const auto& name : names) {
        std::string rel = folder.empty() ? name : folder + "/" + name;
        // A relative path is never empty here, so an empty skip matches nothing. Leaving before
        // the recursion drops the whole subtree.
        if (rel == skip) continue;
        const fs::path full = root / rel;
        const struct stat info = lstatOf(full);
        ManifestEntry entry;
        entry.path = rel;
        // The mask keeps the set-user-ID, set-group-ID and sticky bits along with the nine
        // permission bits.
        entry.mode = static_cast<std::uint32_t>(info.st_mode & 07777);
        if (S_ISREG(info.st_mode)) {
            entry.type = EntryType::File;
            entry.bytes = static_cast<std::uint64_t>(info.st_size);
            entries.push_back(std::move(entry));
        } else if (S_ISLNK(info.st_mode)) {
            entry.type = EntryType::Symlink;
            entry.target = fs::read_symlink(full).string();
            entries.push_back(std::move(entry));
        } else if (S_ISDIR(info.st_mode)) {
            entry.type = EntryType::Directory;
            entries.push_back(std::move(entry));
            listFolder(root, rel, skip, entries);
        } else {
            throw std::runtime_error("Unsupported update entry.");
        }
    }
}

}  // namespace

std::vector<ManifestEntry> listTree(const fs::path& root, std::string_view skip) {
    std::vector<ManifestEntry> entries;
    listFolder(root, {}, skip, entries);
    return entries;
}

void hashFiles(const fs::path& root, std::vector<ManifestEntry>& entries, const HashProgress& progress) {
    std::uint64_t total = 0;
    for (const auto& entry : entries) {
        if (entry.type == EntryType::File) total += entry.bytes;
    }
    std::uint64_t done = 0;
    for (auto& entry : entries) {
        if (entry.type != EntryType::File) continue;
        const fs::path full = root / entry.path;
        std::uint64_t seen = 0;
        TextProgress tick;
        if (progress) {
            tick = [&](const std::string&) {
                // The cap keeps a last, partial block from overshooting: a third call for a 10 MiB
                // file reports 10 MiB, not 12.
                seen = std::min(seen + hashReportBytes, entry.bytes);
                progress(done + seen, total);
            };
        }
        entry.sha256 = hashFile(full, tick);
        // A file that grew or shrank while it was read has no single digest to record.
        if (static_cast<std::uint64_t>(lstatOf(full).st_size) != entry.bytes)
            throw std::runtime_error(full.string() + " changed while it was read.");
        // Adding the listed size, not seen, makes the count exact after each file, so the last
        // call reports done equal to total.
        done += entry.bytes;
        if (progress) progress(done, total);
    }
}

}  // namespace bwd
