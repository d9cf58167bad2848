#include "app/start_game.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/locations.hpp"
#include "core/process.hpp"
#include "ui/sound.hpp"
#include "ui/ui.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

constexpr const char* gameNotStarted =
    "The game could not be started. Check that its files are complete, or reinstall the game.";

// What the system needs to run the game: an executable file, and for a script the
// interpreter its first line names. A failed start is only an exit status of 127
// once the window is gone, which a game may also exit with; checked here, while the
// window can still tell the player.
bool startable(const fs::path& program) {
    if (::access(program.c_str(), X_OK) != 0) return false;
    std::ifstream in(program, std::ios::binary);
    std::string first;
    std::getline(in, first);
    if (!first.starts_with("#!")) return true;
    const std::string line = first.substr(2);
    const auto begin = line.find_first_not_of(" \t");
    if (begin == std::string::npos) return false;
    const std::string interpreter = line.substr(begin, line.find_first_of(" \t\r", begin) - begin);
    return ::access(interpreter.c_str(), X_OK) == 0;
}

}  // namespace

int startGame(const fs::path& root, std::unique_ptr<UI> window, const std::function<void()>& gameEnded) {
    if (!startable(root / launcher)) {
        std::fprintf(stderr, "%s\n", gameNotStarted);
        window->notice(gameNotStarted);
        // The status a program that cannot be run ends with, as if the start had
        // been tried: callers of the updater see the same code either way.
        return 127;
    }
    const fs::path soundFile = window->uiDirectory / "starting-bwc.wav";
    // The window leaves the screen before the game opens its own.
    window.reset();
    Sound sound(soundFile);
    const int status = process(root / launcher, {"--skip-update"}, /*wait=*/true);
    if (gameEnded) gameEnded();
    // A game that ends within moments of starting still lets its chime finish.
    sound.wait();
    return status;
}

}  // namespace bwd
