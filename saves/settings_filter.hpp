#pragma once

#include <string>
#include <string_view>

namespace bwd {

// The player's own preferences from the engine's settings text: only the sections
// "[scummvm]" and "[brin]", each with only the carried keys, in their old order and
// with their old values, one per line ending in a line feed.
std::string carriedSettings(std::string_view ini);

}  // namespace bwd
