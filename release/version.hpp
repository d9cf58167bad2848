#pragma once

#include <array>
#include <string_view>

namespace bwd {

// The four numeric components of a dotted version of one to four parts
// ("13.5.2" gives 13, 5, 2, 0).
std::array<int, 4> versionParts(std::string_view text);

// Throws unless the running system's version is at least minimum.
void compatibleOS(std::string_view minimum);

}  // namespace bwd
