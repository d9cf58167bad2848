#include "app/entry.hpp"

#include <SDL.h>
#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "app/handoff.hpp"
#include "app/install_screens.hpp"
#include "app/options.hpp"
#include "app/run.hpp"
#include "core/installation.hpp"
#include "core/installation_access.hpp"
#include "core/instance.hpp"
#include "core/locations.hpp"
#include "core/lock.hpp"
#include "core/process.hpp"
#include "engine/journal.hpp"
#include "engine/moved_game.hpp"
#include "engine/recover.hpp"
#include "fs/paths.hpp"
#include "ui/ui.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

fs::path root;

int smokeTest() {
    try {
        UI::openingSoundHandled = true;
        UI window("");
        window.setBootstrap(true);
        window.paintLauncher();
        window.setBootstrap(false);
        window.paintLauncher();
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}

fs::path normalisedRoot(fs::path given);

// The game app the player opened is the game, wherever it lies now: moving it to
// another folder or renaming it must not make it a stranger. Its state folder is
// named after its path, so the one the settings' old place left behind is taken
// along (the previous version stays restorable), and the settings follow the game.
fs::path ownGame(const fs::path& own) {
    if (const auto previous = rememberedPath()) {
        try {
            adoptMovedState(normalisedRoot(*previous), own);
        } catch (const std::exception& error) {
            // An old place that cannot even be spelled out has nothing to carry over.
            std::fprintf(stderr, "Previous version not carried over: %s\n", error.what());
        }
    }
    rememberQuietly(own);
    return own;
}

// Without "--root": the installation this launcher works on. A downloaded launcher
// works on its own app unless the settings remember an installation; a game app
// works on itself; an ordinary launcher takes the game beside it, then the
// remembered one, then asks. Empty when the player left the install window.
fs::path discover(Options& options) {
    const fs::path own = ownInstallation();
    if (isBootstrap(own)) {
        if (auto remembered = rememberedInstallation()) {
            std::error_code error;
            const fs::path canonical = fs::canonical(*remembered, error);
            if (!error) return canonical;
        }
        return own;
    }
    // The game app the player opened is the game by its release identity, whatever
    // files it lost: its session checks and repairs them.
    if (isAcceptedInstallation(own) || (!isLink(own) && hasReleaseIdentity(own))) {
        options.automatic = true;
        return ownGame(own);
    }
    fs::path found;
    const fs::path beside = defaultGameDestination();
    if (isAcceptedInstallation(beside) || isInstalledGame(beside)) {
        found = beside;
        options.automatic = true;
    } else if (auto remembered = rememberedInstallation()) {
        found = *remembered;
        options.automatic = true;
    } else if (auto installed = installOrLocate()) {
        found = *installed;
        options.mode.clear();
        options.automatic = true;
    } else {
        return {};
    }
    rememberQuietly(found);
    return found;
}

// The game executable chosen instead of its game: the app that holds it at
// Contents/MacOS, or the folder it lies in when it is anywhere else.
fs::path gameOfExecutable(const fs::path& file) {
    const fs::path executable(launcher);
    fs::path app = file;
    for (auto part = executable.begin(); part != executable.end(); ++part) app = app.parent_path();
    if (app / launcher == file) return app;
    return file.parent_path();
}

// Every process derives the state folder and the locks from the root's text, so all
// of them must agree on one spelling of it.
fs::path normalisedRoot(fs::path given) {
    std::error_code error;
    if (fs::is_regular_file(given, error) && given.filename() == fs::path(launcher).filename())
        given = gameOfExecutable(given);
    given = fs::absolute(given).lexically_normal();
    // "/Games/X.app/" normalises to a trailing empty name; the folder is what counts.
    if (!given.has_filename() && given.has_parent_path() && given != given.root_path()) given = given.parent_path();
    if (isLink(given)) throw std::runtime_error("Choose the real game installation, not a symbolic link.");
    return fs::weakly_canonical(given);
}

// A restore replaces the game's files, so it waits for a closed game: when a window
// or the game is open for root, that one comes to the front and the player learns
// why nothing else happened. True when the request was answered so.
bool restoreRefusedWhileOpen(const fs::path& game) {
    if (!installationInUse(game, userUpdaterDirectory()) || !activateRunningInstance(game)) return false;
    constexpr const char* text =
        "The previous version can only be restored while the game is closed. Close the game and its launcher, then "
        "restore again.";
    std::fprintf(stderr, "%s\n", text);
    SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_INFORMATION, "Brinewood updater", text, nullptr);
    return true;
}

}  // namespace

const fs::path& launchRoot() { return root; }

int entry(const std::vector<std::string>& arguments) {
    if (arguments.size() == 1 && arguments[0] == "--smoke-test") return smokeTest();
    // The system's opener starts a new process with this when the instance it was
    // asked to raise has ended meanwhile: it must end at once.
    if (std::find(arguments.begin(), arguments.end(), "--activate-only") != arguments.end()) return 0;
    if (sodium_init() < 0) throw std::runtime_error("Cannot initialize signature verification.");
    curl_global_init(CURL_GLOBAL_ALL);

    Options options = parseOptions(arguments);
    if (options.quietStart) UI::openingSoundHandled = true;
    fs::path given = options.root;
    if (given.empty()) {
        given = discover(options);
        if (given.empty()) return 0;
        options.handoff = true;
    }
    root = normalisedRoot(given);
    if (options.handoff) {
        if (options.rollback && restoreRefusedWhileOpen(root)) return 0;
        return handOff(root, options);
    }

    const auto window = claimBootstrapWindow(root);
    markReady(options.ready);
    waitParent(options.parent);
    std::error_code error;
    if (fs::exists(fs::symlink_status(journalFile(stateDirectory(root)), error))) {
        // Taking the access recovers the interrupted update while the locks are held.
        InstallationAccess recovery(root, userUpdaterDirectory(), [](const fs::path& r, const fs::path& s) { recover(r, s); });
    }
    if (isBootstrap(root)) return installIntoBootstrap(root);
    return run(root, options.automatic, options.rollback, options.mode);
}

}  // namespace bwd
