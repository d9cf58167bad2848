// Construction, painting and the enabling rules of the launcher window. A frame is
// a function of the members alone: nothing here reads files or the network.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/locations.hpp"
#include "platform/platform.hpp"
#include "ui/palette.hpp"
#include "ui/sdl_handles.hpp"
#include "ui/ui.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

constexpr int canvasWidth = 640;
constexpr int canvasHeight = 760;
constexpr const char* playLabel = "Play Brinewood Remastered";
// What the install look adds to its first button for the two lines of its note.
constexpr int installNoteRoom = 14;
constexpr const char* fontsMissing = "Extract the complete launcher package; its fonts are missing.";

std::string platformLabel() { return os::conventions().name; }

}  // namespace

bool UI::openingSoundHandled = false;

WindowSize windowSize(std::optional<int> usableHeight) {
    if (!usableHeight || *usableHeight > 775) return {canvasWidth, canvasHeight};
    const int height = std::max(*usableHeight, 496) - 16;
    return {height * 16 / 19, height};
}

int iconEdge(int outputWidth) {
    const int edge = (outputWidth * 24 + canvasWidth - 1) / canvasWidth;
    return std::clamp(edge, 24, 96);
}

WindowSize nextIconSize(WindowSize current, int target) {
    return {std::max(current.width / 2, target), std::max(current.height / 2, target)};
}

fs::path defaultUiDirectory() { return ownInstallation() / "Contents/Resources/ui"; }

UI::UI(std::string version) : UI(std::move(version), defaultUiDirectory()) {}

// A failed construction leaves nothing behind: each member owns what it opened, and
// the members go in reverse order, SDL itself last.
UI::UI(std::string version, fs::path directory) : uiDirectory(std::move(directory)), installedVersion(std::move(version)) {
    construct();
}

UI::~UI() = default;

// A display that refuses one connection may take the next: a window that opens on
// the second try is worth a fraction of a second. Each refusal is written out with
// the display asked for, so that a display that stays away leaves its trace.
void UI::initVideo() {
    constexpr int tries = 5;
    for (int attempt = 1;; ++attempt) {
        if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) == 0) return;
        const char* display = std::getenv("DISPLAY");
        std::fprintf(stderr, "Cannot open the display %s (try %d of %d): %s\n", display ? display : "(none)", attempt,
                     tries, SDL_GetError());
        if (attempt == tries) throw sdl::error();
        SDL_Quit();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

void UI::construct() {
    focus = playItem;
    pressed = noItem;
    SDL_SetMainReady();
    initVideo();
    if (TTF_Init() != 0) throw sdl::error();
    openWindow();
    openFonts();
    loadImages();
    readArtworkDescription();
    for (int index = 0; index < SDL_NumJoysticks(); ++index) {
        if (!SDL_IsGameController(index)) continue;
        if (SDL_GameController* controller = SDL_GameControllerOpen(index)) controllers.emplace_back(controller);
    }
}

void UI::openWindow() {
    SDL_Rect usable;
    std::optional<int> usableHeight;
    if (SDL_GetDisplayUsableBounds(0, &usable) == 0) usableHeight = usable.h;
    const WindowSize size = windowSize(usableHeight);
    // A click that gives the window the focus is a click like any other: SDL drops
    // it by default, and when the session is busy for a moment (its start-up check)
    // the focus and the player's first click on Play arrive together and the click
    // is lost.
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    window.reset(SDL_CreateWindow("Brinewood Remastered", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, size.width,
                                  size.height, SDL_WINDOW_BORDERLESS | SDL_WINDOW_HIDDEN | SDL_WINDOW_ALLOW_HIGHDPI));
    if (!window) throw sdl::error();
    // Drivers without hit testing keep a window that cannot be dragged; nothing else breaks.
    SDL_SetWindowHitTest(window, &UI::hitTest, this);

    renderer.reset(SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC));
    if (!renderer) renderer.reset(SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE));
    if (!renderer) throw sdl::error();
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "1");
    if (SDL_RenderSetLogicalSize(renderer, canvasWidth, canvasHeight) != 0) throw sdl::error();
}

void UI::openFonts() {
    const std::string gameFont = (uiDirectory / "game.ttf").string();
    for (auto [slot, points] :
         {std::pair{&bodyFont, 22}, {&buttonFont, 25}, {&playFont, 32}, {&titleFont, 20}, {&detailFont, 18}}) {
        slot->reset(TTF_OpenFont(gameFont.c_str(), 2 * points));
        if (!*slot) throw std::runtime_error(fontsMissing);
    }
    for (const char* system : {"/System/Library/Fonts/SFNS.ttf", "/System/Library/Fonts/Helvetica.ttc"}) {
        std::error_code error;
        if (!fs::is_regular_file(system, error)) continue;
        closeFont.reset(TTF_OpenFont(system, 36));
        if (closeFont) break;
    }
    if (!closeFont) closeFont.reset(TTF_OpenFont((uiDirectory / "close.ttf").c_str(), 2 * 18));
    if (!closeFont) throw std::runtime_error(fontsMissing);
}

void UI::loadImages() {
    {
        sdl::Surface surface(SDL_LoadBMP((uiDirectory / "icon.bmp").c_str()));
        if (!surface) throw std::runtime_error("The launcher app icon is missing.");
        SDL_SetWindowIcon(window, surface.get());
        icon = smoothIcon(surface.get());
    }
    sdl::Surface surface(SDL_LoadBMP((uiDirectory / "launcher.bmp").c_str()));
    if (!surface) throw std::runtime_error("The launcher artwork is missing.");
    artwork.reset(SDL_CreateTextureFromSurface(renderer, surface.get()));
    if (!artwork) throw sdl::error();
}

// The part of the artwork the window shows.
void UI::readArtworkDescription() {
    const nlohmann::json description = nlohmann::json::parse(read(uiDirectory / "launcher.json"));
    const nlohmann::json& source = description.at("source_rect");
    sourceRect = {source.at(0).get<int>(), source.at(1).get<int>(), source.at(2).get<int>(), source.at(3).get<int>()};
}

sdl::Texture UI::smoothIcon(SDL_Surface* surface) {
    int outputWidth = 0, outputHeight = 0;
    if (SDL_GetRendererOutputSize(renderer, &outputWidth, &outputHeight) != 0) outputWidth = canvasWidth;
    const int target = iconEdge(outputWidth);

    sdl::Surface current(SDL_ConvertSurfaceFormat(surface, SDL_PIXELFORMAT_ABGR8888, 0));
    if (!current) throw sdl::error();
    // Halving step by step keeps the small icon smooth; one large linear reduction
    // would skip most source pixels.
    while (current->w > target || current->h > target) {
        const WindowSize next = nextIconSize({current->w, current->h}, target);
        sdl::Surface smaller(SDL_CreateRGBSurfaceWithFormat(0, next.width, next.height, 32, SDL_PIXELFORMAT_ABGR8888));
        if (!smaller) throw sdl::error();
        if (SDL_SoftStretchLinear(current.get(), nullptr, smaller.get(), nullptr) != 0) throw sdl::error();
        current = std::move(smaller);
    }
    sdl::Texture texture(SDL_CreateTextureFromSurface(renderer, current.get()));
    if (!texture) throw sdl::error();
    SDL_SetTextureScaleMode(texture.get(), SDL_ScaleModeLinear);
    return texture;
}

SDL_HitTestResult UI::hitTest(SDL_Window* window, const SDL_Point* point, void*) {
    int width = 0, height = 0;
    SDL_GetWindowSize(window, &width, &height);
    if (width <= 0 || height <= 0) return SDL_HITTEST_NORMAL;
    const int x = point->x * canvasWidth / width;
    const int y = point->y * canvasHeight / height;
    // The close button sits at the right end of the title bar and must stay clickable.
    if (y >= 5 && y < 35 && x < 602) return SDL_HITTEST_DRAGGABLE;
    return SDL_HITTEST_NORMAL;
}

void UI::fill(SDL_Rect r, SDL_Color colour) {
    SDL_SetRenderDrawColor(renderer, colour.r, colour.g, colour.b, colour.a);
    SDL_RenderFillRect(renderer, &r);
}

SDL_Rect UI::bottomButton(int i) const {
    // The play label is large; the install look's first button holds a two-line
    // note, which needs room inside the focus frame (the note's lines sit between
    // its rings, never under them).
    const bool playLook = !labels.empty() && labels[0] == playLabel;
    const int tall = playLook ? 32 : installNoteRoom;
    return {8, 514 + 50 * i + (i > 0 ? tall : 0), 624, i == 0 ? 50 + tall : 50};
}

int UI::itemCount() const {
    // Every item up to the screen's last, enabled or not: moving the focus steps over
    // those that are not.
    switch (mode) {
    case Mode::Dialog:
    case Mode::Chooser: return declineItem + 1;
    case Mode::Launcher:
    case Mode::Progress: return fieldItem + 1;
    case Mode::Plain: break;
    }
    return static_cast<int>(labels.size());
}

void UI::setLabels() {
    labels = {bootstrap ? "Download and Install" : playLabel, "Update the Game", "Discuss and report bugs on Discord"};
}

void UI::setMode(Mode next) {
    mode = next;
    setLabels();
}

void UI::endFrame() { frameTextures.clear(); }

SDL_Texture* UI::frameTexture(SDL_Surface* surface) {
    sdl::Texture texture(SDL_CreateTextureFromSurface(renderer, surface));
    if (!texture) throw sdl::error();
    return frameTextures.emplace_back(std::move(texture)).get();
}

void UI::draw(bool present) {
    drawWindowFrame();
    drawTitleBar();
    drawScreen();
    for (int i = 0; i < static_cast<int>(labels.size()); ++i) drawBottomButton(i);
    drawStatusAndFooter();
    if (mode == Mode::Dialog) drawDialog();

    if (present) SDL_RenderPresent(renderer);
    endFrame();
    if (present && !shown) showFirstFrame();
}

void UI::drawWindowFrame() {
    fill({0, 0, canvasWidth, canvasHeight}, palette::face);
    bevel({0, 0, canvasWidth, canvasHeight}, false);
}

void UI::drawTitleBar() {
    fill({5, 5, 630, 30}, palette::face);
    const SDL_Rect iconRect{9, 8, 24, 24};
    SDL_RenderCopy(renderer, icon, nullptr, &iconRect);
    alignedText(titleFont, "Brinewood Remastered", {39, 8, 555, 24}, false, 0, palette::text, true);

    fill(closeRect, palette::face);
    bevel(closeRect, false);
    alignedText(closeFont, "X", {closeRect.x + 3, closeRect.y + 3, closeRect.w - 6, closeRect.h - 6}, true, 0,
                palette::text, true);
}

void UI::drawScreen() {
    bevel({6, 38, 628, 472}, true);
    if (mode != Mode::Plain) {
        SDL_RenderCopy(renderer, artwork, &sourceRect, &artworkRect);
        locationPanel();
        return;
    }
    fill(artworkRect, palette::panel);
    text(buttonFont, dialogTitle, 30, 65, 576, palette::text);
    const sdl::ClipScope clip(renderer, {30, 115, 578, 370});
    text(bodyFont, message, 30, 121, 576, palette::text);
}

void UI::drawBottomButton(int i) {
    const SDL_Rect button = bottomButton(i);
    const bool isPressed = i == pressed;
    fill(button, palette::face);
    bevel(button, isPressed);

    const bool installNote = i == playItem && mode == Mode::Launcher && bootstrap &&
                             (!statusLine.empty() || (!locationValid && os::conventions().installsInPlace));
    const bool showsProgress = mode == Mode::Progress && i == progressItem();
    const int shift = isPressed ? 1 : 0;
    SDL_FRect drawn{0, 0, 0, 0};
    // The note and the progress display cover the label completely, so it is not
    // rendered underneath them.
    if (!installNote && !showsProgress) drawn = buttonLabel(i, button, shift);
    if (installNote) drawInstallNote(button);
    if (showsProgress) {
        const SDL_Rect area{12, button.y + 4, 616, button.h - 8};
        fill(area, palette::panel);
        progressText(area);
    }
    // The badge tells of an update whatever the status says: a read-only game's
    // warning or a failed attempt's status leaves the update available.
    if (mode == Mode::Launcher && i == updateItem && updateAvailable)
        drawUpdateBadge(static_cast<int>(drawn.x + drawn.w) + 10, button.y + 21 + shift);
    if (i == focus && enabled(i)) focusFrame(button);
}

SDL_FRect UI::buttonLabel(int i, SDL_Rect button, int shift) {
    const SDL_Color colour = enabled(i) ? palette::text : palette::disabledText;
    if (i == playItem && labels[0] == playLabel) {
        const std::string label = playAnywayPending ? "Update available - Play anyway?" : labels[0];
        return alignedText(playFont, label, {24, button.y + 13, 592, button.h - 16}, true, shift, colour, false);
    }
    return alignedText(buttonFont, labels[i], button, true, shift, colour, true);
}

void UI::drawInstallNote(SDL_Rect button) {
    fill({11, button.y + 3, 618, button.h - 6}, palette::face);
    const bool unusable = os::conventions().installsInPlace && !locationValid;
    const std::string first = unusable ? "Move launcher to a writable folder" : statusLine;
    const std::string second = unusable ? "Then reopen it to download the game." : statusDetail;
    // Inside the focus frame's rings (3 to 5 pixels in) with two pixels to spare.
    alignedText(bodyFont, first, {20, button.y + 9, 600, 23}, true, 0, palette::text, true);
    alignedText(detailFont, second, {20, button.y + 36, 600, 19}, true, 0, palette::text, true);
}

void UI::drawUpdateBadge(int x, int y) {
    fill({x, y, 8, 8}, palette::badgeOuter);
    fill({x + 1, y + 1, 6, 6}, palette::badgeInner);
}

void UI::drawStatusAndFooter() {
    // The play look has one line for the status: what happened, then what the
    // player can do about it, which is the half that must not go unread.
    if (mode == Mode::Launcher && !bootstrap && !statusLine.empty()) {
        const std::string status = statusDetail.empty() ? statusLine : statusLine + ". " + statusDetail;
        alignedText(detailFont, shortened(detailFont, status, 624), statusRect, true, 0, palette::text, true);
    }
    alignedText(detailFont, footerText(), {8, 728, 624, 24}, true, 0, palette::text, true);
}

void UI::drawDialog() {
    fill({24, 70, 592, 410}, palette::panel);
    bevel({24, 70, 592, 410}, false);
    text(titleFont, dialogTitle, 40, 88, 560, palette::text);
    {
        const sdl::ClipScope clip(renderer, {40, 140, 560, 282});
        text(detailFont, message, 40, 140, 560, palette::text);
    }
    const SDL_Rect accept = singleButton ? SDL_Rect{180, 434, 280, 36} : SDL_Rect{40, 434, 270, 36};
    itemButton(accept, acceptItem, acceptLabel, palette::text);
    if (!singleButton) itemButton({330, 434, 270, 36}, declineItem, declineLabel, palette::text);
}

void UI::itemButton(SDL_Rect r, int item, const std::string& label, SDL_Color colour) {
    fill(r, palette::face);
    bevel(r, pressed == item);
    alignedText(titleFont, label, r, true, 0, colour, true);
    if (focus == item) focusFrame(r);
}

// The window appears with its first complete frame, and the opening sound with it.
void UI::showFirstFrame() {
    shown = true;
    SDL_ShowWindow(window);
    draw(true);
    if (!openingSoundHandled) {
        openingSoundHandled = true;
        sound.reset();
        sound = std::make_unique<Sound>(uiDirectory / "starting-bwc-launcher.wav");
    }
}

std::string UI::footerText() const {
    if (!installedVersion.empty()) return "Installed version: " + installedVersion + "  -  " + platformLabel();
    if (bootstrap) return "Game not installed  -  " + platformLabel();
    return platformLabel();
}

void UI::focusFrame(SDL_Rect button) {
    SDL_SetRenderDrawColor(renderer, palette::focusFrame.r, palette::focusFrame.g, palette::focusFrame.b, 255);
    // Inside the 2-pixel bevel with a pixel of face between, so the pressed look
    // and the frame never cover each other.
    for (int ring = 0; ring < 3; ++ring) {
        const SDL_Rect r{button.x + 3 + ring, button.y + 3 + ring, button.w - 6 - 2 * ring, button.h - 6 - 2 * ring};
        SDL_RenderDrawRect(renderer, &r);
    }
}

bool UI::enabled(int item) const {
    if (item < 0) return false;
    if (mode == Mode::Dialog) return item == acceptItem || (item == declineItem && !singleButton);
    if (mode == Mode::Chooser) {
        if (item == browseItem || item == fieldItem || item == declineItem) return true;
        return item == acceptItem && locationValid;
    }
    if (mode == Mode::Progress) return item == progressItem();
    // Items 3 to 5 are no bottom buttons.
    if ((item > reportItem && item <= fieldItem) || item >= static_cast<int>(labels.size())) return false;
    if (mode == Mode::Plain) return true;
    if (item == playItem) return !(bootstrap && os::conventions().installsInPlace && !locationValid);
    if (item == updateItem) return !bootstrap;
    return item == reportItem;
}

void UI::paintLauncher() {
    playAnywayPending = cancelRequested = chooseForInstall = textInput = false;
    setMode(Mode::Launcher);
    focus = playItem;
    pressed = noItem;
    SDL_StopTextInput();
    validateLocation();
    const int count = itemCount();
    for (int tried = 0; tried < count && !enabled(focus); ++tried) focus = (focus + 1) % count;
    textInput = focus == fieldItem;
    if (textInput) SDL_StartTextInput();
    else SDL_StopTextInput();
    draw(true);
}

void UI::setBootstrap(bool value) {
    bootstrap = value;
    if (bootstrap && locationText.empty()) {
        try {
            locationText = launcherInstallParent(executable()).string();
        } catch (const std::exception&) {
            // Without the launcher's own folder the field stays empty and the verdict says so.
        }
    }
    validateLocation();
}

}  // namespace bwd
