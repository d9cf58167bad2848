#pragma once

// Real launcher windows for tests: SDL's dummy video driver, the software renderer,
// frames read back from the renderer. Sounds go to SDL's disk audio driver.

#include <gtest/gtest.h>

#include <SDL.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "ui/window_under_test.hpp"

namespace bwd::testing {

// The window's resources in the source tree.
std::filesystem::path resourceDirectory();
// Where screenshots of the modes are kept after the run.
std::filesystem::path artifactDirectory();

// Selects the headless SDL drivers for this process.
void useHeadlessDrivers();

// One painted frame at the canvas size.
struct Frame {
    int width = 0;
    int height = 0;
    std::vector<Uint32> pixels;  // SDL's ABGR8888: red in the lowest byte

    SDL_Color at(int x, int y) const;
    // Keeps the frame as a BMP under the artefact folder.
    void save(const std::string& name) const;
};

bool sameColour(SDL_Color a, SDL_Color b);
std::string describe(SDL_Color c);

// Paints the window's current state without presenting it and reads it back.
Frame capture(WindowUnderTest& ui);

// Builds SDL input events.
SDL_Event keyDown(SDL_Keycode key, Uint16 mod = KMOD_NONE, bool repeat = false);
SDL_Event mouseButton(bool down, int x, int y, int clicks = 1);
SDL_Event controllerButton(SDL_GameControllerButton button);
SDL_Event textInput(const std::string& text);
SDL_Event quitEvent();
// Queues events for the next modal loop.
void push(const std::vector<SDL_Event>& events);

class WindowTest : public ::testing::Test {
protected:
    WindowTest();
    ~WindowTest() override;

    // A window on the source tree's resources, at the canvas size so that window
    // and logical pixels coincide.
    std::unique_ptr<WindowUnderTest> open(const std::string& version = "");
    std::unique_ptr<WindowUnderTest> openFrom(const std::filesystem::path& resources, const std::string& version = "");
    // A copy of the resources that a test may damage.
    std::filesystem::path copyResources();
    // A folder that looks like an installed game.
    std::filesystem::path makeGame(const std::string& name, const std::string& identity);

    TempDir temp;
    ScopedHome home;
};

}  // namespace bwd::testing
