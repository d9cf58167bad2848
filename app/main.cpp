// bwd-updater: the launcher, the updater inside the game app and the cached helper.

#include <SDL.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "app/entry.hpp"
#include "core/instance.hpp"

int main(int argc, char** argv) {
    try {
        return bwd::entry(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& error) {
        const std::string text = error.what();
        if (text == "The game or updater is already running." && !bwd::launchRoot().empty() &&
            bwd::activateRunningInstance(bwd::launchRoot()))
            return 0;
        std::fprintf(stderr, "%s\n", text.c_str());
        SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Brinewood updater", text.c_str(), nullptr);
        return 1;
    }
}
