// Durability of small state documents.
//
// How this file flushes, and why in this order:
//  1. Each folder that has to be created on the way to the target is created one
//     at a time, and its parent is fsynced right after: a new folder's name lives
//     in its parent, and without that flush a power loss can take the folder (and
//     the document about to be published in it) away again after the caller went
//     on, believing the document durable.
//  2. The new text goes to a temporary file of its own beside the target, created
//     exclusively under a random name, never to the target itself, so the target's
//     old bytes are untouched until the switch and two writers (two processes
//     writing the same document) never share, truncate or rename each other's
//     temporary file.
//  3. fsync(tmp) before the rename. Without it a crash after the rename can leave
//     the new name pointing at a file whose blocks never reached the disk (an empty
//     or zero-filled document), which is worse than either version.
//  4. rename(tmp, target) is the commit point: the file system swaps the name
//     atomically, so a reader sees the whole old or the whole new file. Where a
//     document may only be created, never replaced, the rename refuses an
//     existing target instead.
//  5. fsync(parent directory) makes the rename itself durable; until then a crash
//     may bring back the old name, which is still a whole, consistent document.
// Callers that build on a document's presence (the transaction journal, the
// installed record) rely on step 5 before they take their next durable step.

#include "fs/atomic.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/unique_fd.hpp"
#include "platform/platform.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

// Creates the missing folders on the way to `folder`, outermost first, flushing
// the parent of each one it creates (step 1).
void createFolders(const fs::path& folder) {
    std::vector<fs::path> missing;
    for (fs::path at = folder; !at.empty() && !fs::exists(fs::symlink_status(at)); at = at.parent_path()) {
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // Another writer may create the same folder meanwhile; the flush of the
        // parent is needed either way, as that writer may not have flushed it yet.
        fs::create_directory(*it);
        syncDirectory(it->parent_path().empty() ? fs::path(".") : it->parent_path());
    }
}

constexpr std::size_t suffixLength = 21;  // "." + 16 hex digits + ".tmp"

// "<name>.<16 random hex digits>.tmp" beside the target.
fs::path temporaryName(const fs::path& target) {
    if (sodium_init() < 0) throw std::runtime_error("Cannot write update metadata.");
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x%08x.tmp", randombytes_random(), randombytes_random());
    fs::path temporary = target;
    temporary += suffix;
    return temporary;
}

// A temporary file of this write alone, holding the whole text, flushed (steps 2
// and 3). Removed again when the owner goes away without publish().
class Temporary {
public:
    Temporary(const fs::path& target, std::string_view text) {
        UniqueFd fd;
        // O_EXCL: an existing entry at the name, a link included, is never opened;
        // a name that is taken (by chance, or planted) is simply not ours.
        for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
            path_ = temporaryName(target);
            fd = UniqueFd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!fd && errno != EEXIST) break;
        }
        if (!fd) {
            path_.clear();
            throw std::runtime_error("Cannot write update metadata.");
        }
        std::size_t written = 0;
        while (written < text.size()) {
            ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("Cannot write update metadata.");
            written += static_cast<std::size_t>(n);
        }
        const bool flushed = ::fsync(fd.get()) == 0;
        // A failed close after a good fsync can only report an error the fsync already
        // made durable; the data is on disk either way.
        (void)fd.close();
        if (!flushed) throw std::runtime_error("Cannot flush update metadata.");
    }
    ~Temporary() {
        std::error_code ignored;  // a leftover is harmless: no reader looks at the name
        if (!path_.empty()) fs::remove(path_, ignored);
    }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;

    const fs::path& path() const { return path_; }
    // The file now lives on under another name: nothing to remove.
    void published() { path_.clear(); }

private:
    fs::path path_;
};

fs::path folderOf(const fs::path& target) {
    const fs::path parent = target.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

void removeAbandonedTemporaries(const fs::path& target) {
    const std::string prefix = target.filename().string() + ".";
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folderOf(target), error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() != prefix.size() - 1 + suffixLength || !name.starts_with(prefix) || !name.ends_with(".tmp"))
            continue;
        const std::string digits = name.substr(prefix.size(), 16);
        if (digits.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
        fs::remove(entry.path());
    }
}

void syncDirectory(const fs::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw std::runtime_error("Cannot open update directory.");
    if (::fsync(fd.get()) != 0) throw std::runtime_error("Cannot flush update directory.");
}

void atomicWrite(const fs::path& target, std::string_view text) {
    createFolders(folderOf(target));
    Temporary temporary(target, text);
    fs::rename(temporary.path(), target);
    temporary.published();
    syncDirectory(folderOf(target));
}

bool atomicCreate(const fs::path& target, std::string_view text) {
    createFolders(folderOf(target));
    Temporary temporary(target, text);
    if (!os::renameNoReplace(temporary.path(), target)) {
        if (errno == EEXIST) return false;
        throw fs::filesystem_error("cannot rename", temporary.path(), target,
                                   std::error_code(errno, std::generic_category()));
    }
    temporary.published();
    syncDirectory(folderOf(target));
    return true;
}

}  // namespace bwd
