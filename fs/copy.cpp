#include "fs/copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "fs/fd.hpp"
#include "platform/platform.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void copyFailed(const fs::path& from, const fs::path& to) {
    throw fs::filesystem_error("cannot copy file", from, to, std::error_code(errno, std::generic_category()));
}

}  // namespace

// One open of each file does the whole job: the clone, or the copy when the volume
// cannot clone, the permission bits, and the flush.
void cloneOrCopy(const fs::path& from, const fs::path& to, Flush flush) {
    UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));  // a link at the source is followed
    if (!source) copyFailed(from, to);
    struct stat info {};
    if (::fstat(source.get(), &info) != 0) copyFailed(from, to);
    if (!S_ISREG(info.st_mode)) {
        errno = EINVAL;
        copyFailed(from, to);
    }
    // O_EXCL: an existing destination is never replaced, as with a plain copy_file.
    UniqueFd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!target) copyFailed(from, to);
    if (!os::cloneContents(source.get(), target.get()) && !os::copyContents(source.get(), target.get()))
        copyFailed(from, to);
    if (::fchmod(target.get(), info.st_mode & 07777) != 0) copyFailed(from, to);
    if (flush == Flush::Later) return;
    if (::fsync(target.get()) != 0) throw std::runtime_error("Cannot flush staged file.");
}

void moveTreeNew(const fs::path& from, const fs::path& to) {
    if (!os::renameNoReplace(from, to))
        throw std::runtime_error("Cannot install there. Choose an unused writable location.");
}

bool sameVolume(const fs::path& a, const fs::path& b) {
    struct stat first {}, second {};
    if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0)
        throw std::runtime_error("Cannot check installation disk space.");
    return first.st_dev == second.st_dev;
}

void syncFileSystem(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || !os::syncFileSystem(fd.get())) throw std::runtime_error("Cannot flush staged file.");
}

}  // namespace bwd
