#pragma once

// The installation screens of the window: install-or-locate, when the launcher finds
// no game, and the bootstrap installation, when a downloaded launcher becomes the game.

#include <filesystem>
#include <optional>

namespace bwd {

// Records root in the launcher settings; a failure is ignored.
void rememberQuietly(const std::filesystem::path& root);

// The launcher found no installation: the window that downloads and installs the
// game into a folder the player chooses. The new game app, or nothing when the
// player left.
std::optional<std::filesystem::path> installOrLocate();

// This process is the cached helper of a downloaded launcher app at root: the
// window that turns that app into the game in place, then runs the update session.
// Returns the exit code.
int installIntoBootstrap(const std::filesystem::path& root);

}  // namespace bwd
