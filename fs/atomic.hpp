#pragma once

#include <filesystem>
#include <string_view>

namespace bwd {

// Replaces the file at target with text so that after a crash it holds either the
// whole old or the whole new text. Each call writes through a temporary file of its
// own, so concurrent writers (other threads or processes) never disturb each
// other: the last rename wins, whole. Missing folders are created, durably.
void atomicWrite(const std::filesystem::path& target, std::string_view text);

// The same for a document that may only be created: publishes text at target when
// nothing is there, and leaves an existing entry (even a link) as it is. True when
// this call created it.
bool atomicCreate(const std::filesystem::path& target, std::string_view text);

// Removes the temporary files that writes of target left behind when their process
// died mid-write. Only for a caller that knows no other writer of target is running
// (one that holds the lock all its writers take): it would take their files away.
void removeAbandonedTemporaries(const std::filesystem::path& target);

// Flushes a directory's entries (creations, renames, removals) to stable storage.
void syncDirectory(const std::filesystem::path& dir);

}  // namespace bwd
