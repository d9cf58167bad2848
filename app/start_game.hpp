#pragma once

#include <filesystem>
#include <functional>
#include <memory>

namespace bwd {

class UI;

// Closes the window, plays the start sound and runs the game at root with
// "--skip-update", waiting for it: the caller's locks stay held while it runs.
// `gameEnded` runs as soon as the game has ended, before the start sound is waited
// for, so that the caller lets go of its locks at once: a new start in the seconds
// after the game ended then opens its own window instead of meeting an ending
// session. The game's exit status (1 when a signal ended it) is the result. The
// caller has already released the game lock of the installed revision.
int startGame(const std::filesystem::path& root, std::unique_ptr<UI> window,
              const std::function<void()>& gameEnded = {});

}  // namespace bwd
