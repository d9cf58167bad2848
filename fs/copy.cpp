#include "fs/copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "platform/unique_fd.hpp"
#include "fs/hash.hpp"
#include "platform/platform.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void copyFailed(const fs::path& from, const fs::path& to) {
    throw fs::filesystem_error("cannot copy file", from, to, std::error_code(errno, std::generic_category()));
}

// Opens both files and makes the target's contents those of the source; returns
// the target's descriptor, open for reading and writing, and the source's bits.
// A link at the source is followed; O_NONBLOCK keeps a FIFO put there from
// blocking the open, and is refused with every other non-regular file.
UniqueFd openCopy(const fs::path& from, const fs::path& to, mode_t& sourceMode) {
    UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!source) copyFailed(from, to);
    struct stat info {};
    if (::fstat(source.get(), &info) != 0) copyFailed(from, to);
    if (!S_ISREG(info.st_mode)) {
        errno = EINVAL;
        copyFailed(from, to);
    }
    // O_EXCL: an existing destination is never replaced, as with a plain copy_file.
    UniqueFd target(::open(to.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!target) copyFailed(from, to);
    if (!os::cloneContents(source.get(), target.get()) && !os::copyContents(source.get(), target.get()))
        copyFailed(from, to);
    sourceMode = info.st_mode & 07777;
    return target;
}

PlacedFile hashPlaced(int fd, const fs::path& from, const fs::path& to, const std::function<void()>& step) {
    if (::lseek(fd, 0, SEEK_SET) != 0) copyFailed(from, to);
    PlacedFile placed;
    placed.sha256 = hashOpenFile(fd, to, [&](const std::string&) {
        if (step) step();
    });
    struct stat info {};
    if (::fstat(fd, &info) != 0) copyFailed(from, to);
    placed.bytes = static_cast<std::uint64_t>(info.st_size);
    placed.device = static_cast<std::uint64_t>(info.st_dev);
    placed.inode = static_cast<std::uint64_t>(info.st_ino);
    placed.stamp = stampOf(info);
    return placed;
}

}  // namespace

// One open of each file does the whole job: the clone, or the copy when the volume
// cannot clone, the permission bits, and the flush.
void cloneOrCopy(const fs::path& from, const fs::path& to, Flush flush) {
    mode_t mode = 0;
    const UniqueFd target = openCopy(from, to, mode);
    if (::fchmod(target.get(), mode) != 0) copyFailed(from, to);
    if (flush == Flush::Later) return;
    if (::fsync(target.get()) != 0) throw std::runtime_error("Cannot flush staged file.");
}

PlacedFile placeCopy(const fs::path& from, const fs::path& to, std::uint32_t mode, const std::function<void()>& step) {
    mode_t sourceMode = 0;
    const UniqueFd target = openCopy(from, to, sourceMode);
    if (::fchmod(target.get(), static_cast<mode_t>(mode)) != 0) copyFailed(from, to);
    return hashPlaced(target.get(), from, to, step);
}

std::optional<PlacedFile> placeLink(const fs::path& from, const fs::path& to, std::uint32_t mode,
                                    const std::function<void()>& step) {
    struct stat source {};
    if ((mode & 0400) == 0 || ::lstat(from.c_str(), &source) != 0 || !S_ISREG(source.st_mode) ||
        source.st_nlink != 1)
        return std::nullopt;
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) copyFailed(from, to);
        return std::nullopt;  // another volume, or a file system without links
    }
    try {
        UniqueFd target(::open(to.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat linked {};
        if (!target || ::fstat(target.get(), &linked) != 0) copyFailed(from, to);
        if (linked.st_ino != source.st_ino || linked.st_dev != source.st_dev) {
            errno = ESTALE;
            copyFailed(from, to);
        }
        if (::fchmod(target.get(), static_cast<mode_t>(mode)) != 0) copyFailed(from, to);
        return hashPlaced(target.get(), from, to, step);
    } catch (...) {
        std::error_code ignored;
        fs::remove(to, ignored);
        throw;
    }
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
