/*
 * Sets up an isolated environment for launcher windows, feeds them input and turns what they paint
 * into pixels that tests can inspect. The fixture's constructor chooses the SDL drivers through
 * environment variables, which must happen before a window starts SDL. Tests then open a window,
 * push built events into SDL's queue for its modal loops to take, and call capture to draw and
 * read back a frame. Homes, copied resources, sound output and made-up games share the fixture's
 * temporary folder.
 */
#include "window_fixture.hpp"

#include <cstdio>
#include <cstdlib>

namespace bwd::testing {
namespace fs = std::filesystem;

fs::path resourceDirectory() { return BWD_TEST_RESOURCES; }
fs::path artifactDirectory() { return BWD_TEST_ARTIFACTS; }

void useHeadlessDrivers() {
    // The last argument replaces values already set, so a developer's own SDL settings cannot
    // bring up a real window or sound device.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_RENDER_DRIVER", "software", 1);
    setenv("SDL_AUDIODRIVER", "disk", 1);
}

SDL_Color Frame::at(int x, int y) const {
    // Rows follow one another: at width 640, point 120, 100 is entry 100 * 640 + 120 = 64120. Keep
    // x below width, since the check is on the whole vector and a larger x reads from the next
    // row.
    const Uint32 p = pixels.at(static_cast<std::size_t>(y) * width + x);
    // Each cast keeps the lowest byte, so 0xFF4080C0 gives red 0xC0, green 0x80, blue 0x40 and
    // alpha 0xFF.
    return {static_cast<Uint8>(p), static_cast<Uint8>(p >> 8), static_cast<Uint8>(p >> 16), static_cast<Uint8>(p >> 24)};
}

void Frame::save(const std::string& name) const {
    fs::create_directories(artifactDirectory());
    // The surface borrows this memory through a non-const pointer, so the copy must live until the
    // surface is freed.
    std::vector<Uint32> copy = pixels;
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(copy.data(), width, height, 32, width * 4,
                                                              SDL_PIXELFORMAT_ABGR8888);
    if (!surface) return;
    SDL_SaveBMP(surface, (artifactDirectory() / (name + ".bmp")).c_str());
    SDL_FreeSurface(surface);
}

// Alpha is left out of the comparison.
bool sameColour(SDL_Color a, SDL_Color b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

std::string describe(SDL_Color c) {
    return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")";
}

Frame capture(WindowUnderTest& ui) {
    // Read back before any present, because SDL does not keep the back buffer's contents
    // afterwards.
    ui.draw(false);
    Frame frame;
    SDL_GetRendererOutputSize(ui.renderer, &frame.width, &frame.height);
    frame.pixels.resize(static_cast<std::size_t>(frame.width) * frame.height);
    if (SDL_RenderReadPixels(ui.renderer, nullptr, SDL_PIXELFORMAT_ABGR8888, frame.pixels.data(), frame.width * 4) != 0)
        ADD_FAILURE() << SDL_GetError();
    return frame;
}

SDL_Event keyDown(SDL_Keycode key, Uint16 mod, bool repeat) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.state = SDL_PRESSED;
    e.key.repeat = repeat ? 1 : 0;
    e.key.keysym.sym = key;
    e.key.keysym.scancode = SDL_GetScancodeFromKey(key);
    e.key.keysym.mod = mod;
    return e;
}

SDL_Event mouseButton(bool down, int x, int y, int clicks) {
    SDL_Event e{};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.button.clicks = static_cast<Uint8>(clicks);
    e.button.x = x;
    e.button.y = y;
    return e;
}

SDL_Event controllerButton(SDL_GameControllerButton button) {
    SDL_Event e{};
    e.type = SDL_CONTROLLERBUTTONDOWN;
    e.cbutton.button = static_cast<Uint8>(button);
    e.cbutton.state = SDL_PRESSED;
    return e;
}

SDL_Event textInput(const std::string& text) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    // SDL's event holds 32 bytes with the terminator, so longer text is cut to 31 and needs
    // several events.
    SDL_strlcpy(e.text.text, text.c_str(), sizeof e.text.text);
    return e;
}

SDL_Event quitEvent() {
    SDL_Event e{};
    e.type = SDL_QUIT;
    return e;
}

void push(const std::vector<SDL_Event>& events) {
    for (SDL_Event e : events) {
        if (e.type == SDL_TEXTINPUT) SDL_EventState(SDL_TEXTINPUT, SDL_ENABLE);
        // SDL returns 0 for a filtered event and a negative value for an error; both fail the
        // test.
        if (SDL_PushEvent(&e) != 1) ADD_FAILURE() << "event not queued: " << SDL_GetError();
    }
}

// home is built from temp, so temp must stay declared before it in the class.
WindowTest::WindowTest() : home(temp / "home") {
    fs::create_directories(temp / "home");
    useHeadlessDrivers();
    setenv("SDL_DISKAUDIOFILE", (temp / "audio.raw").c_str(), 1);
    // Windows of tests stay silent unless a test asks for the opening sound.
    UI::openingSoundHandled = true;
}

WindowTest::~WindowTest() = default;

std::unique_ptr<WindowUnderTest> WindowTest::open(const std::string& version) {
    return openFrom(resourceDirectory(), version);
}

std::unique_ptr<WindowUnderTest> WindowTest::openFrom(const fs::path& resources, const std::string& version) {
    auto ui = std::make_unique<WindowUnderTest>(version, resources);
    SDL_SetWindowSize(ui->window, 640, 760);
    return ui;
}

fs::path WindowTest::copyResources() {
    const fs::path copy = temp / "resources";
    // Call this once per test: a second copy would meet the existing files and throw.
    fs::copy(resourceDirectory(), copy, fs::copy_options::recursive);
    return copy;
}

fs::path WindowTest::makeGame(const std::string& name, const std::string& identity) {
    const fs::path root = temp / name;
    writeFile(root / "Contents/MacOS/BWDGame", "#!/bin/sh\n");
    writeFile(root / "Contents/Resources/release.json", identity);
    return root;
}

}  // namespace bwd::testing
