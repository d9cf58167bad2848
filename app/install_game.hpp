#pragma once

#include <filesystem>

namespace bwd {

class UI;

// Installs the full game at target (a new game app path, or the bootstrap launcher
// app to turn into the game when replaceBootstrap is set), asking in the window
// first. True when the game is installed there (now or already before), false when
// the user went back. Failures throw with the sentence the window shows.
bool installGame(const std::filesystem::path& target, UI& ui, bool replaceBootstrap);

}  // namespace bwd
