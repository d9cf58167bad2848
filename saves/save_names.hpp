#pragma once

#include <string_view>

namespace bwd {

// "brin.s" followed by two or three decimal digits: the game's save slots.
bool isSaveName(std::string_view name);

// A thumbnail of the save `save`: save + ".hd." + anything, ending in ".png".
bool isThumbnailOf(std::string_view name, std::string_view save);

// The mark of a copy in progress; such a name is never a save's name.
inline constexpr std::string_view temporaryPrefix = ".save-import-";

}  // namespace bwd
