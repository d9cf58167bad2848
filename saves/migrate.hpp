#pragma once

#include <filesystem>
#include <string_view>

namespace bwd {

// Carries the saved games and the player's engine preferences from release `from`
// to release `to` below the support folder `root`. The new release's settings file
// is written only when it has none, so the player's own choices there survive.
void migrate(const std::filesystem::path& root, std::string_view from, std::string_view to);

}  // namespace bwd
