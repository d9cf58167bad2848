#pragma once

#include <filesystem>
#include <string_view>

namespace bwd {

// Replaces the file at target with text so that after a crash it holds either the
// whole old or the whole new text. Writes through target + ".tmp".
void atomicWrite(const std::filesystem::path& target, std::string_view text);

// Flushes a directory's entries (creations, renames, removals) to stable storage.
void syncDirectory(const std::filesystem::path& dir);

}  // namespace bwd
