#pragma once

#include <filesystem>

namespace bwd {

// Whether a copy is flushed to stable storage before the call returns. `Later` is
// for callers that flush a whole tree at once (one syncfs) before they depend on it.
enum class Flush { Now, Later };

// Makes `to` a copy of `from` (a copy-on-write clone where the volume allows), then
// flushes it unless the caller takes that on.
void cloneOrCopy(const std::filesystem::path& from, const std::filesystem::path& to, Flush flush = Flush::Now);

// Renames a whole tree to a destination that must not exist yet.
void moveTreeNew(const std::filesystem::path& from, const std::filesystem::path& to);

// True when both paths lie on the same device.
bool sameVolume(const std::filesystem::path& a, const std::filesystem::path& b);

// Flushes every file system the path lives on (syncfs): the one flush that makes a
// whole tree of copies durable at once.
void syncFileSystem(const std::filesystem::path& path);

}  // namespace bwd
