#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "fs/file_stamp.hpp"

namespace bwd {

// Whether a copy is flushed to stable storage before the call returns. `Later` is
// for callers that flush a whole tree at once (one syncfs) before they depend on it.
enum class Flush { Now, Later };

// Makes `to` a copy of `from` (a copy-on-write clone where the volume allows), then
// flushes it unless the caller takes that on.
void cloneOrCopy(const std::filesystem::path& from, const std::filesystem::path& to, Flush flush = Flush::Now);

// A file made by `placeCopy`: the SHA-256 and size of the bytes it holds, and the
// file itself (device and inode), so that a later check can tell it is still the
// same file. `stamp` is the file's stamp right after it was hashed, its bits set:
// while the file keeps it, the digest holds without reading it again.
struct PlacedFile {
    std::string sha256;
    std::uint64_t bytes = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    FileStamp stamp;
};

// Creates `to` (never replacing anything) as a clone or copy of the regular file
// `from` with permission bits `mode`, then hashes what `to` holds through the
// descriptor that wrote it: the digest proves the new file's own bytes, wherever
// they came from and whatever happened to `from` meanwhile. `step` is called after
// every 4 MiB hashed. Not flushed: for callers that flush a whole tree at once.
PlacedFile placeCopy(const std::filesystem::path& from, const std::filesystem::path& to, std::uint32_t mode,
                     const std::function<void()>& step = {});

// Makes `to` (never replacing anything) a second link of the regular file `from`
// when `from` has no other link and both lie on one volume, then sets its permission
// bits to `mode` and hashes it as `placeCopy` does. Returns nothing, having made
// nothing, when it cannot link (another link, another volume, bits that would lock
// the owner out of reading it); the caller then copies.
std::optional<PlacedFile> placeLink(const std::filesystem::path& from, const std::filesystem::path& to,
                                    std::uint32_t mode, const std::function<void()>& step = {});

// Renames a whole tree to a destination that must not exist yet.
void moveTreeNew(const std::filesystem::path& from, const std::filesystem::path& to);

// True when both paths lie on the same device.
bool sameVolume(const std::filesystem::path& a, const std::filesystem::path& b);

// Flushes every file system the path lives on (syncfs): the one flush that makes a
// whole tree of copies durable at once.
void syncFileSystem(const std::filesystem::path& path);

}  // namespace bwd
