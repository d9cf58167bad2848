// bwd-updater: the launcher, the updater inside the game app and the cached helper.

#include <SDL.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "app/entry.hpp"
#include "core/failure.hpp"
#include "core/instance.hpp"

namespace {

int report(const std::exception& error) {
    // Once the running instance has come to the front there is nothing to report, so the exit code
    // is 0; if it cannot be activated, the error is shown like the others.
    if (bwd::failureKind(error) == bwd::FailureKind::AlreadyRunning && !bwd::launchRoot().empty() &&
        bwd::activateRunningInstance(bwd::launchRoot()))
        return 0;
    std::fprintf(stderr, "%s\n", error.what());
    SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Brinewood updater", error.what(), nullptr);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return bwd::entry(std::vector<std::string>(argv + 1, argv + argc));
    } catch (...) {
        // The inner try is needed because what rethrowForPlayer throws inside this handler would
        // otherwise leave main uncaught.
        try {
            bwd::rethrowForPlayer(bwd::Activity::Launching);
        } catch (const std::exception& error) {
            return report(error);
        }
    }
}
