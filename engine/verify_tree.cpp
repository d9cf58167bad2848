#include "engine/verify_tree.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "fs/hash_all.hpp"
#include "fs/paths.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

void verifyDirectory(const fs::path& full) {
    if (fs::is_symlink(fs::symlink_status(full)) || !fs::is_directory(full))
        throw std::runtime_error("Missing staged directory.");
}

// A file is intact when it is a link-free regular file of the listed size whose
// digest (computed beforehand, empty when the cheap tests failed) matches.
void verifyFile(const std::string& digest, const ManifestEntry& entry) {
    if (digest.empty() || digest != entry.sha256) throw std::runtime_error("Staged file verification failed.");
}

// A link resolves inside the tree when following it as far as it exists (every link
// on the way included) stays below the tree. A link that cannot be resolved at all
// (a loop) leads nowhere inside.
bool resolvesInside(const fs::path& full, const fs::path& folder) {
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(full, error);
    if (error) return false;
    const fs::path container = fs::weakly_canonical(folder, error);
    if (error) return false;
    return inside(resolved, container);
}

void verifyLink(const fs::path& folder, const fs::path& full, const ManifestEntry& entry) {
    std::error_code error;
    const bool valid = fs::is_symlink(fs::symlink_status(full)) && fs::read_symlink(full, error).string() == entry.target &&
                       !error && resolvesInside(full, folder);
    if (!valid) throw std::runtime_error("Invalid staged symlink.");
}

void verifyMode(const fs::path& full, const ManifestEntry& entry) {
    const auto bits = static_cast<unsigned>(fs::status(full).permissions() & fs::perms::mask);
    if (bits != entry.mode) throw std::runtime_error("Staged permissions differ from the release.");
}

bool sizeIs(const fs::path& folder, const std::string& rel, std::uint64_t bytes) {
    std::error_code error;
    return localFile(folder, rel) && fs::file_size(folder / rel, error) == bytes && !error;
}

}  // namespace

void verifyTree(const fs::path& folder, const std::vector<ManifestEntry>& files, const TextProgress& progress) {
    // Every file that passes the cheap tests is hashed first, on several threads;
    // the checks then run in manifest order.
    constexpr std::size_t notHashed = static_cast<std::size_t>(-1);
    std::vector<std::size_t> hashIndex(files.size(), notHashed);
    std::vector<fs::path> hashed;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const ManifestEntry& entry = files[i];
        if (entry.type != EntryType::File) continue;
        const std::string rel = relative(entry.path);
        if (!sizeIs(folder, rel, entry.bytes)) continue;
        hashIndex[i] = hashed.size();
        hashed.push_back(folder / rel);
    }
    // Files are reported by hashAll as their hash is done.
    const std::vector<std::string> digests = hashAll(hashed, progress, "Verifying ");

    // The checks run in manifest order, so that the first bad entry decides the message.
    for (std::size_t i = 0; i < files.size(); ++i) {
        const ManifestEntry& entry = files[i];
        const fs::path full = folder / relative(entry.path);
        if (progress && hashIndex[i] == notHashed) progress("Verifying " + full.filename().string());
        switch (entry.type) {
        case EntryType::Directory:
            verifyDirectory(full);
            break;
        case EntryType::File:
            verifyFile(hashIndex[i] == notHashed ? std::string() : digests[hashIndex[i]], entry);
            break;
        case EntryType::Symlink:
            verifyLink(folder, full, entry);
            continue;
        }
        verifyMode(full, entry);
    }
}

void verifyPlacedTree(const fs::path& folder, const std::vector<ManifestEntry>& files,
                      const std::vector<PlacedFile>& placed, const TextProgress& progress) {
    // One lstat per folder and file: a file must still be the very file that was
    // hashed as it was placed, and every listed folder, each file's ancestors
    // included, is checked to be a real folder, so no link can lie on a file's way.
    for (std::size_t i = 0; i < files.size(); ++i) {
        const ManifestEntry& entry = files[i];
        const fs::path full = folder / relative(entry.path);
        if (progress) progress(filesDone(i, files.size(), "Verifying " + full.filename().string()));
        if (entry.type == EntryType::Symlink) {
            verifyLink(folder, full, entry);
            continue;
        }
        struct stat info {};
        const bool found = ::lstat(full.c_str(), &info) == 0;
        if (entry.type == EntryType::Directory) {
            if (!found || !S_ISDIR(info.st_mode)) throw std::runtime_error("Missing staged directory.");
        } else {
            const PlacedFile& file = placed.at(i);
            const bool same = found && S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_dev) == file.device &&
                              static_cast<std::uint64_t>(info.st_ino) == file.inode &&
                              static_cast<std::uint64_t>(info.st_size) == entry.bytes && file.bytes == entry.bytes;
            verifyFile(same ? file.sha256 : std::string(), entry);
        }
        if ((info.st_mode & 07777) != entry.mode) throw std::runtime_error("Staged permissions differ from the release.");
    }
}

}  // namespace bwd
