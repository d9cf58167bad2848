/*
 * Converts stat results into comparable FileStamps; the path and descriptor lookups share one
 * conversion, so their stamps of an unchanged file are equal.
 */
#include "fs/file_stamp.hpp"

#include <sys/stat.h>

namespace bwd {

namespace {

std::int64_t nanoseconds(const struct timespec& time) {
    // Widened before multiplying, so a narrow time_t cannot overflow: 2 s and 5 ns give
    // 2000000005.
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(time.tv_nsec);
}

}  // namespace

FileStamp stampOf(const struct stat& info) {
    FileStamp stamp;
    stamp.bytes = static_cast<std::uint64_t>(info.st_size);
    stamp.mtimeNs = nanoseconds(info.st_mtim);
    stamp.ctimeNs = nanoseconds(info.st_ctim);
    stamp.inode = static_cast<std::uint64_t>(info.st_ino);
    stamp.device = static_cast<std::uint64_t>(info.st_dev);
    return stamp;
}

std::optional<FileStamp> regularFileStamp(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return stampOf(info);
}

std::optional<FileStamp> openFileStamp(int fd) {
    struct stat info {};
    // Unlike the path lookup, this accepts any file type, so callers needing a regular file must
    // check that themselves.
    if (::fstat(fd, &info) != 0) return std::nullopt;
    return stampOf(info);
}

}  // namespace bwd
