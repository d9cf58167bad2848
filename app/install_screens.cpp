/*
 * Runs the two installation windows as menu loops around installGame. Closing the window ends a
 * loop, a bug report or a declined installation leads back to the menu, and a failure is shown in
 * the same window so the player can try again. One loop returns the new game's path to its caller;
 * the other installs at the given root and goes straight on to the update session.
 */
#include "app/install_screens.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "app/failure_view.hpp"
#include "app/install_game.hpp"
#include "app/run.hpp"
#include "core/installation.hpp"
#include "net/transfer.hpp"
#include "ui/ui.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

// One "Download and Install" of the install-or-locate window; the new game app when
// it was installed.
std::optional<fs::path> installChosen(UI& window) {
    window.statusLine.clear();
    window.statusDetail.clear();
    const std::string location = window.installLocation();
    if (location.empty()) return std::nullopt;
    std::error_code error;
    // The error_code overload returns false instead of throwing, so a folder that cannot be
    // examined ends in the same sentence as one that does not exist.
    if (!fs::is_directory(location, error)) throw std::runtime_error("The selected installation folder is unavailable.");
    const fs::path destination = gameDestination(location);
    if (!installGame(destination, window, false)) return std::nullopt;
    return destination;
}


}  // namespace

// Writing the settings only saves the next start a search; it never stops this one.
void rememberQuietly(const fs::path& root) {
    try {
        rememberInstallation(root);
    } catch (const std::exception&) {
    }
}

std::optional<fs::path> installOrLocate() {
    UI window("");
    window.setBootstrap(true);
    for (;;) {
        const MenuChoice choice = window.menu();
        if (choice == MenuChoice::Closed) return std::nullopt;
        if (choice == MenuChoice::ReportBugs) {
            window.reportBugs();
            continue;
        }
        if (choice != MenuChoice::Install) continue;
        try {
            if (auto installed = installChosen(window)) return installed;
        } catch (const std::exception& error) {
            show(window, failureView(FailureWindow::InstallOrLocate, error));
        }
    }
}

int installIntoBootstrap(const fs::path& root) {
    auto window = std::make_unique<UI>("");
    window->setBootstrap(true);
    window->locationText = root.parent_path().string();
    window->validateLocation();
    for (;;) {
        const MenuChoice choice = window->menu();
        if (choice == MenuChoice::Closed) return 0;
        if (choice == MenuChoice::ReportBugs) {
            window->reportBugs();
            continue;
        }
        if (choice != MenuChoice::Install) continue;
        try {
            // The location is only tested for being empty; the installation goes to root whatever
            // folder the window names.
            if (window->installLocation().empty()) continue;
            window->statusLine.clear();
            window->statusDetail.clear();
            // The downloaded app itself becomes the game: nothing is left behind for
            // the player to clean up.
            if (!installGame(root, *window, isBootstrap(root))) continue;
        } catch (const std::exception& error) {
            show(*window, failureView(FailureWindow::BootstrapInstallation, error));
            continue;
        }
        // The session that run starts opens a window of its own, so this one is closed first.
        window.reset();
        rememberQuietly(root);
        // Automatic with an empty mode: the session checks the channel, then normally waits in its
        // menu instead of starting the game.
        return run(root, true, false, "");
    }
}

}  // namespace bwd
