// A small program around the launcher window, for tests that need it in a process
// of its own and for scripts/screenshots.
//
//   ui_driver interactive RESOURCES         menu, a question, the locating chooser;
//                                           prints "menu N", "ask true|false", "choose PATH"
//   ui_driver clicks RESOURCES FOLDER       the menu until it is closed, then the in-window
//                                           browser on FOLDER; prints "menu N" per
//                                           activation and "browse PATH"
//   ui_driver progress RESOURCES            the menu, then the progress display of what it
//                                           started until that is cancelled; prints
//                                           "menu N", "double click survived" once a
//                                           double click's second release has been
//                                           taken without cancelling, "progress ERROR"
//   ui_driver screenshots RESOURCES FOLDER  every mode of the window as BMP files
//   ui_driver destination                   gameDestination beside the running app

#include <SDL.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/locations.hpp"
#include "window_under_test.hpp"

namespace {
namespace fs = std::filesystem;
using bwd::UI;
using bwd::WindowUnderTest;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int interactive(const fs::path& resources) {
    UI::openingSoundHandled = true;
    WindowUnderTest ui("1.2", resources);
    say("menu " + std::to_string(static_cast<int>(ui.menu())));
    const bool accepted = ui.ask("Update Brinewood Remastered", "Download the update now?", "Update", "Not Now");
    say(std::string("ask ") + (accepted ? "true" : "false"));
    say("choose " + ui.choose(false));
    return 0;
}

int clicks(const fs::path& resources, const fs::path& folder) {
    UI::openingSoundHandled = true;
    WindowUnderTest ui("1.2", resources);
    for (bwd::MenuChoice choice = bwd::MenuChoice::Play; choice != bwd::MenuChoice::Closed;) {
        choice = ui.menu();
        say("menu " + std::to_string(static_cast<int>(choice)));
    }
    say("browse " + ui.browseFallback(folder));
    return 0;
}

std::atomic<bool> secondReleaseSeen{false};

int noteSecondRelease(void*, SDL_Event* e) {
    if (e->type == SDL_MOUSEBUTTONUP && e->button.clicks > 1) secondReleaseSeen = true;
    return 1;
}

int progress(const fs::path& resources) {
    UI::openingSoundHandled = true;
    WindowUnderTest ui("1.2", resources);
    // Called as SDL reads each event from the X server, before the window sees it.
    SDL_AddEventWatch(&noteSecondRelease, nullptr);
    say("menu " + std::to_string(static_cast<int>(ui.menu())));
    try {
        for (bool announced = false;;) {
            // Read before the call: whatever was read by then is drained by the call.
            const bool seen = secondReleaseSeen;
            ui.progress("Checking files");
            if (seen && !announced) say("double click survived");
            announced = announced || seen;
        }
    } catch (const std::exception& error) {
        say(std::string("progress ") + error.what());
    }
    return 0;
}

void save(WindowUnderTest& ui, const fs::path& file, bool paint = true) {
    if (paint) ui.draw(false);
    int width = 0, height = 0;
    SDL_GetRendererOutputSize(ui.renderer, &width, &height);
    std::vector<Uint32> pixels(static_cast<std::size_t>(width) * height);
    if (SDL_RenderReadPixels(ui.renderer, nullptr, SDL_PIXELFORMAT_ABGR8888, pixels.data(), width * 4) != 0)
        throw std::runtime_error(SDL_GetError());
    SDL_Surface* surface =
        SDL_CreateRGBSurfaceWithFormatFrom(pixels.data(), width, height, 32, width * 4, SDL_PIXELFORMAT_ABGR8888);
    if (!surface || SDL_SaveBMP(surface, file.c_str()) != 0) throw std::runtime_error(SDL_GetError());
    SDL_FreeSurface(surface);
    say("wrote " + file.string());
}

// The progress display's layouts: a download whose speed is known, a busy step with a
// bar, the countdown of a lost connection, and a text.
void progressShots(WindowUnderTest& ui, const fs::path& folder, const std::string& suffix) {
    constexpr std::uint64_t mib = 1048576;
    ui.progress(bwd::downloading(12 * mib + mib / 2, 300 * mib));
    save(ui, folder / ("progress-download" + suffix + ".bmp"));
    // Three seconds at 4.2 MiB/s, on the display's own clock.
    const double now = SDL_GetTicks64() / 1000.0;
    const std::uint64_t step = 4404019;
    const std::uint64_t done = 12 * mib + mib / 2;
    ui.downloadRate.reset();
    for (int k = 3; k >= 0; --k) ui.downloadRate.sample(now - k, done - k * step);
    save(ui, folder / ("progress-download-speed" + suffix + ".bmp"));
    ui.progress(bwd::filesDone(1234, 4096, "Checking Brinewood.pak"));
    save(ui, folder / ("progress-busy-bar" + suffix + ".bmp"));
    ui.progress(bwd::reconnecting(done, 300 * mib, 10));
    save(ui, folder / ("progress-countdown" + suffix + ".bmp"));
    ui.progress("Preparing 120 files");
    save(ui, folder / ("progress-busy" + suffix + ".bmp"));
}

void pushKey(SDL_Keycode key) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.keysym.sym = key;
    SDL_PushEvent(&e);
}

int screenshots(const fs::path& resources, const fs::path& folder) {
    setenv("SDL_VIDEODRIVER", "dummy", 0);
    setenv("SDL_RENDER_DRIVER", "software", 0);
    UI::openingSoundHandled = true;
    fs::create_directories(folder);
    const fs::path home = std::getenv("HOME") ? fs::path(std::getenv("HOME")) : fs::temp_directory_path();

    WindowUnderTest ui("1.2", resources);
    SDL_SetWindowSize(ui.window, 640, 760);
    ui.paintLauncher();
    save(ui, folder / "launcher-play.bmp");
    ui.updateAvailable = true;
    save(ui, folder / "launcher-update-badge.bmp");
    ui.playAnywayPending = true;
    save(ui, folder / "launcher-play-anyway.bmp");
    ui.playAnywayPending = false;
    ui.statusLine = "Updates need a writable folder";
    ui.statusDetail = "Your installed game is ready to play.";
    save(ui, folder / "launcher-read-only-update.bmp");
    ui.updateAvailable = false;
    ui.statusLine = "Your game is up to date";
    ui.statusDetail = "Update the Game checks its files";
    save(ui, folder / "launcher-status.bmp");
    ui.statusLine.clear();
    ui.statusDetail.clear();
    ui.pressed = 1;
    save(ui, folder / "launcher-pressed.bmp");
    ui.pressed = -1;

    progressShots(ui, folder, "");

    ui.mode = UI::Mode::Dialog;
    ui.singleButton = false;
    ui.focus = 7;
    ui.dialogTitle = "Update Brinewood Remastered";
    ui.message = "Version 1.3 is available. Download 120.0 MiB now?";
    ui.acceptLabel = "Update";
    ui.declineLabel = "Not Now";
    save(ui, folder / "dialog-question.bmp");
    ui.dialogTitle = "Repair the game files";
    ui.message = "6 game files are damaged or missing (47.9 MiB to download). Repair them?";
    ui.acceptLabel = "Repair";
    ui.declineLabel = "Back";
    save(ui, folder / "dialog-repair.bmp");
    ui.singleButton = true;
    ui.focus = 6;
    ui.dialogTitle = "Brinewood Remastered";
    ui.message = "The update service cannot be reached. Check your connection and try again.";
    ui.acceptLabel = "Back";
    save(ui, folder / "dialog-notice.bmp");
    ui.mode = UI::Mode::Plain;
    ui.dialogTitle = "Brinewood Remastered";
    ui.message = "Starting the game...";
    save(ui, folder / "plain.bmp");

    ui.mode = UI::Mode::Chooser;
    ui.chooseForInstall = true;
    ui.locationText = home.string();
    ui.validateLocation();
    ui.focus = 6;
    save(ui, folder / "chooser-install.bmp");
    ui.chooseForInstall = false;
    ui.locationText.clear();
    ui.validateLocation();
    ui.focus = 5;
    ui.textInput = true;
    save(ui, folder / "chooser-locate.bmp");
    pushKey(SDLK_ESCAPE);
    ui.browseFallback(home);
    save(ui, folder / "browser.bmp", /*paint=*/false);

    ui.mode = UI::Mode::Plain;
    ui.textInput = false;
    ui.installedVersion.clear();
    ui.locationText = home.string();
    ui.setBootstrap(true);
    ui.paintLauncher();
    save(ui, folder / "launcher-install.bmp");
    ui.statusLine = "Installation cancelled";
    ui.statusDetail = "Choose Download and Install to resume in the same location.";
    ui.paintLauncher();
    save(ui, folder / "launcher-install-note.bmp");
    ui.statusLine.clear();
    ui.statusDetail.clear();
    ui.locationText = (home / "missing folder").string();
    ui.paintLauncher();
    save(ui, folder / "launcher-install-unusable.bmp");
    ui.progress(bwd::downloading(1000, 2048ull << 20));
    save(ui, folder / "progress-install.bmp");

    // The progress display again on a 1024 x 600 screen, in the window size the
    // launcher takes there.
    ui.setBootstrap(false);
    ui.installedVersion = "1.2";
    const bwd::WindowSize small = bwd::windowSize(600);
    SDL_SetWindowSize(ui.window, small.width, small.height);
    ui.paintLauncher();
    ui.statusLine = "Your game is up to date";
    ui.statusDetail = "Update the Game checks its files";
    save(ui, folder / "launcher-status-1024x600.bmp");
    ui.statusLine.clear();
    ui.statusDetail.clear();
    progressShots(ui, folder, "-1024x600");
    ui.setBootstrap(true);
    ui.installedVersion.clear();
    ui.statusLine = "Installation cancelled";
    ui.statusDetail = "Choose Download and Install to resume in the same location.";
    ui.paintLauncher();
    save(ui, folder / "launcher-install-note-1024x600.bmp");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string command = argc > 1 ? argv[1] : "";
        if (command == "interactive" && argc == 3) return interactive(argv[2]);
        if (command == "progress" && argc == 3) return progress(argv[2]);
        if (command == "clicks" && argc == 4) return clicks(argv[2], argv[3]);
        if (command == "screenshots" && argc == 4) return screenshots(argv[2], argv[3]);
        if (command == "destination" && argc == 2) {
            say(bwd::defaultGameDestination().string());
            return 0;
        }
        std::fprintf(stderr, "usage: %s interactive RESOURCES | progress RESOURCES | clicks RESOURCES FOLDER | screenshots RESOURCES FOLDER | destination\n", argv[0]);
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
