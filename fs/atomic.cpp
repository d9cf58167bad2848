// Durability of small state documents.
//
// How this file flushes, and why in this order:
//  1. The new text goes to "<target>.tmp", never to the target itself, so the
//     target's old bytes are untouched until the switch.
//  2. fsync(tmp) before the rename. Without it a crash after the rename can leave
//     the new name pointing at a file whose blocks never reached the disk (an empty
//     or zero-filled document), which is worse than either version.
//  3. rename(tmp, target) is the commit point: the file system swaps the name
//     atomically, so a reader sees the whole old or the whole new file.
//  4. fsync(parent directory) makes the rename itself durable; until then a crash
//     may bring back the old name, which is still a whole, consistent document.
// Callers that build on a document's presence (the transaction journal, the
// installed record) rely on step 4 before they take their next durable step.

#include "fs/atomic.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "fs/fd.hpp"

namespace bwd {
namespace fs = std::filesystem;

void syncDirectory(const fs::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw std::runtime_error("Cannot open update directory.");
    if (::fsync(fd.get()) != 0) throw std::runtime_error("Cannot flush update directory.");
}

void atomicWrite(const fs::path& target, std::string_view text) {
    const fs::path parent = target.parent_path();
    if (!parent.empty()) fs::create_directories(parent);
    fs::path temporary = target;
    temporary += ".tmp";

    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) throw std::runtime_error("Cannot write update metadata.");
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("Cannot write update metadata.");
        written += static_cast<std::size_t>(n);
    }
    const bool flushed = ::fsync(fd.get()) == 0;
    const bool closed = fd.close() == 0;
    // A failed close after a good fsync can only report an error the fsync already
    // made durable; the data is on disk either way.
    (void)closed;
    if (!flushed) throw std::runtime_error("Cannot flush update metadata.");

    fs::rename(temporary, target);
    syncDirectory(parent.empty() ? fs::path(".") : parent);
}

}  // namespace bwd
