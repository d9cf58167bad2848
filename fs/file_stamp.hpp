#pragma once

// What `lstat` says about a regular file that changes whenever its bytes do: size,
// modification and change times in nanoseconds, and the file itself (device and
// inode). A file whose stamp is the one taken right after its bytes were hashed
// still holds those bytes: every write, truncation or replacement through the
// file system moves the change time, which no program can set back (setting the
// modification time back moves the change time too).

#include <cstdint>
#include <filesystem>
#include <optional>

struct stat;

namespace bwd {

struct FileStamp {
    std::uint64_t bytes = 0;
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;
    std::uint64_t inode = 0;
    std::uint64_t device = 0;

    bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const struct stat& info);

// The stamp of the regular file at `path` itself (a link is not followed), or
// nothing when it is missing, a link or anything but a regular file.
std::optional<FileStamp> regularFileStamp(const std::filesystem::path& path);

// Stamp of an open descriptor, or nothing when fstat fails.
std::optional<FileStamp> openFileStamp(int fd);

}  // namespace bwd
