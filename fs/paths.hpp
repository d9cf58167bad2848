#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace bwd {

// Accepts a path from release metadata or the journal only when it is a safe
// relative path that cannot leave the folder it is joined to; returns it unchanged.
std::string relative(std::string_view text);

// True when candidate is container or lies below it, judged on the text alone.
bool inside(const std::filesystem::path& candidate, const std::filesystem::path& container);

// True when root / rel names a regular file reached without passing a symbolic link.
bool localFile(const std::filesystem::path& root, const std::filesystem::path& rel);

// The entry itself is a symbolic link (an entry that cannot be examined is not).
bool isLink(const std::filesystem::path& path);
// Something exists at the path, a link that leads nowhere included.
bool present(const std::filesystem::path& path);

// A folder itself, not a link to one (an entry that cannot be examined is not).
bool isRealFolder(const std::filesystem::path& path);

// A regular file, links followed (an entry that cannot be examined is not).
bool isRegular(const std::filesystem::path& path);

// True when text is well-formed UTF-8 (no overlong forms, surrogates or code points
// beyond U+10FFFF): what a JSON document can hold.
bool isUtf8(std::string_view text);

}  // namespace bwd
