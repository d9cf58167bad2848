#include "app/start_game.hpp"

#include "core/locations.hpp"
#include "core/process.hpp"
#include "ui/sound.hpp"
#include "ui/ui.hpp"

namespace bwd {
namespace fs = std::filesystem;

int startGame(const fs::path& root, std::unique_ptr<UI> window) {
    const fs::path soundFile = window->uiDirectory / "starting-bwc.wav";
    // The window leaves the screen before the game opens its own.
    window.reset();
    Sound sound(soundFile);
    const int status = process(root / launcher, {"--skip-update"}, /*wait=*/true);
    // A game that ends within moments of starting still lets its chime finish.
    sound.wait();
    return status;
}

}  // namespace bwd
