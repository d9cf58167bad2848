#pragma once

#include <filesystem>
#include <memory>

namespace bwd {

class UI;

// Closes the window, plays the start sound and runs the game at root with
// "--skip-update", waiting for it: the caller's locks stay held while it runs. The
// game's exit status (1 when a signal ended it) is the result. The caller has
// already released the game lock of the installed revision.
int startGame(const std::filesystem::path& root, std::unique_ptr<UI> window);

}  // namespace bwd
