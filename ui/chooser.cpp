// The location field, its verdicts, the chooser screen and the in-window folder
// browser. Validation never throws: every failure becomes the verdict text.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "core/installation.hpp"
#include "core/locations.hpp"
#include "core/lock.hpp"
#include "fs/hash.hpp"
#include "fs/paths.hpp"
#include "platform/platform.hpp"
#include "ui/folder_browser.hpp"
#include "ui/palette.hpp"
#include "ui/sdl_handles.hpp"
#include "ui/ui.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

constexpr const char* gameAppName = "Brinewood Remastered.app";
constexpr const char* alternativeGameAppName = "Brinewood Remastered Game.app";

// A path to the game executable itself stands for the installation that holds it.
fs::path installationOfExecutable(const fs::path& p) {
    if (p.filename() != fs::path(launcher).filename() || !isRegular(p)) return p;
    const fs::path root = p.parent_path().parent_path().parent_path();
    if (root / launcher == p) return root;
    return p.parent_path();
}

// The path without separators at its end. The system follows a symbolic link
// through a trailing separator, so "Game.app/" names the link's target while
// "Game.app" names the link.
fs::path withoutTrailingSeparators(fs::path p) {
    while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p;
}

constexpr const char* cannotJudgeGame = "Game not found. Check the location and try again.";

// What the location field stands for: the installed game's place in the play look,
// the folder beside the launcher in the install look, or the chooser's folder to
// install into or game to locate.
enum class LocationUse { Play, InstallBeside, InstallInto, Locate };

LocationUse locationUse(bool chooser, bool forInstall, bool bootstrap) {
    if (chooser) return forInstall ? LocationUse::InstallInto : LocationUse::Locate;
    return bootstrap ? LocationUse::InstallBeside : LocationUse::Play;
}

// The field's verdict: the sentence under it and whether its location can be used.
struct LocationVerdict {
    std::string message;
    bool valid = false;
};

// A folder to install the game into (or beside the launcher).
LocationVerdict judgeInstallFolder(const fs::path& p, LocationUse use) {
    if (!fs::is_directory(p)) return {"Choose an existing folder for your game."};
    if (!writableDirectory(p)) {
        if (use == LocationUse::InstallInto) return {"Choose a writable folder, such as your Games folder."};
        return {"Move the launcher to a folder you own."};
    }
    if (use == LocationUse::InstallBeside) return {"The game will install beside this launcher.", true};
    const fs::path destination = gameDestination(p);
    std::error_code error;
    if (fs::exists(fs::symlink_status(destination, error)) && !isBootstrap(destination))
        return {"Game folder already exists. Choose another installation folder."};
    return {"Install to: " + destination.string(), true};
}

// An installed game: a folder (not a link) whose release identity names a release build.
LocationVerdict judgeGame(const fs::path& picked) {
    const std::string notFound = std::string("Game not found. Choose the game folder") +
                                 (os::conventions().appsAreBundles ? " or app." : ".");
    const fs::path p = installationOfExecutable(picked);
    if (isLink(withoutTrailingSeparators(p)) || !isRegular(p / releasePath) || !isRegular(p / launcher))
        return {notFound};
    const nlohmann::json identity = nlohmann::json::parse(read(p / releasePath));
    switch (judgeReleaseIdentity(identity)) {
    case ReleaseIdentityVerdict::Incomplete: return {cannotJudgeGame};
    case ReleaseIdentityVerdict::OtherBuild: return {notFound};
    case ReleaseIdentityVerdict::ReleaseBuild: break;
    }
    return {"Game found - version " + identity.at("version").get<std::string>(), true};
}

// Never throws: a location that cannot be examined gets a verdict that says so.
LocationVerdict judgeLocation(const std::string& text, LocationUse use) {
    try {
        const fs::path p = pastedLocation(text);
        const bool chooser = use == LocationUse::InstallInto || use == LocationUse::Locate;
        if (p.empty()) return {chooser ? "Paste a location or choose Browse." : "Choose a folder for your game."};
        if (use == LocationUse::Play) return {"Installed game location", true};
        if (use == LocationUse::Locate) return judgeGame(p);
        return judgeInstallFolder(p, use);
    } catch (const std::exception&) {
        if (use == LocationUse::Locate) return {cannotJudgeGame};
        return {"Cannot use this folder. Check the location and try again."};
    }
}

// The in-window browser's buttons and rows on the canvas.
constexpr SDL_Rect browserUpButton{36, 132, 84, 26};
constexpr SDL_Rect browserCancelButton{500, 132, 104, 26};

SDL_Rect browserRow(const FolderBrowser& browser, int row) { return {36, 166 + 34 * (row - browser.top), 568, 32}; }

// One past the last row on screen.
int lastVisibleRow(const FolderBrowser& browser) {
    return std::min(browser.rows(), browser.top + FolderBrowser::visibleRows);
}

// What an input did to the browser: whether it changed what is shown, and once it
// ends browsing, the folder chosen (empty when cancelled).
struct BrowserOutcome {
    bool changed = false;
    std::optional<std::string> chosen;
};

const BrowserOutcome browserChanged{true, std::nullopt};
const BrowserOutcome browserCancelled{false, std::string()};

enum class BrowserKey { none, back, up, down, right, left, enter };

// Keys and controller buttons mean the same in the browser.
BrowserKey browserKey(const SDL_Event& e) {
    if (e.type == SDL_KEYDOWN) {
        switch (e.key.keysym.sym) {
        case SDLK_ESCAPE: return BrowserKey::back;
        case SDLK_UP: return BrowserKey::up;
        case SDLK_DOWN: return BrowserKey::down;
        case SDLK_RIGHT: return BrowserKey::right;
        case SDLK_LEFT: return BrowserKey::left;
        case SDLK_RETURN: return BrowserKey::enter;
        default: return BrowserKey::none;
        }
    }
    switch (e.cbutton.button) {
    case SDL_CONTROLLER_BUTTON_B: return BrowserKey::back;
    case SDL_CONTROLLER_BUTTON_DPAD_UP: return BrowserKey::up;
    case SDL_CONTROLLER_BUTTON_DPAD_DOWN: return BrowserKey::down;
    case SDL_CONTROLLER_BUTTON_DPAD_RIGHT: return BrowserKey::right;
    case SDL_CONTROLLER_BUTTON_DPAD_LEFT: return BrowserKey::left;
    case SDL_CONTROLLER_BUTTON_A: return BrowserKey::enter;
    default: return BrowserKey::none;
    }
}

// Row 0 uses the folder shown; any other row opens its folder.
BrowserOutcome activateRow(FolderBrowser& browser, int row) {
    if (row == 0) return {false, browser.current.string()};
    browser.open(browser.entries[row - 1]);
    return browserChanged;
}

BrowserOutcome pressBrowserKey(FolderBrowser& browser, BrowserKey key) {
    switch (key) {
    case BrowserKey::back: return browserCancelled;
    case BrowserKey::up: browser.move(-1); return browserChanged;
    case BrowserKey::down: browser.move(1); return browserChanged;
    case BrowserKey::right: return {false, browser.current.string()};
    case BrowserKey::left: browser.up(); return browserChanged;
    case BrowserKey::enter: return activateRow(browser, browser.selection);
    case BrowserKey::none: break;
    }
    return {};
}

BrowserOutcome clickBrowser(FolderBrowser& browser, SDL_Point point) {
    if (SDL_PointInRect(&point, &browserCancelButton)) return browserCancelled;
    if (SDL_PointInRect(&point, &browserUpButton)) {
        browser.up();
        return browserChanged;
    }
    const int last = lastVisibleRow(browser);
    for (int row = browser.top; row < last; ++row) {
        const SDL_Rect r = browserRow(browser, row);
        if (!SDL_PointInRect(&point, &r)) continue;
        browser.selection = row;
        return activateRow(browser, row);
    }
    return {};
}

}  // namespace

fs::path pastedLocation(const std::string& text) {
    const char* blank = " \t\n\r";
    const std::size_t first = text.find_first_not_of(blank);
    if (first == std::string::npos) return {};
    std::string trimmed = text.substr(first, text.find_last_not_of(blank) - first + 1);
    if (trimmed.size() >= 2 && (trimmed.front() == '"' || trimmed.front() == '\'') && trimmed.back() == trimmed.front())
        trimmed = trimmed.substr(1, trimmed.size() - 2);
    return fs::path(trimmed);
}

fs::path launcherInstallParent(const fs::path& executable) {
    return executable.parent_path().parent_path().parent_path().parent_path();
}

fs::path gameDestination(const fs::path& parent) {
    const fs::path candidate = parent / gameAppName;
    const fs::path ownApp = executable().parent_path().parent_path().parent_path();
    std::error_code error;
    // Installing beside a launcher of the same name must never overwrite the launcher.
    if (candidate.lexically_normal() == ownApp.lexically_normal() || fs::equivalent(candidate, ownApp, error))
        return parent / alternativeGameAppName;
    return candidate;
}

fs::path defaultGameDestination() { return gameDestination(launcherInstallParent(executable())); }

fs::path defaultBrowseParent() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) throw std::runtime_error("Cannot locate your folders.");
    return home;
}

std::optional<fs::path> chooseNativeFolder(bool, const fs::path&) {
    // This build has no system folder panel; the in-window browser stands in.
    return std::nullopt;
}

void UI::validateLocation() {
    const LocationUse use = locationUse(mode == Mode::Chooser, chooseForInstall, bootstrap);
    const LocationVerdict verdict = judgeLocation(locationText, use);
    locationMessage = verdict.message;
    locationValid = verdict.valid;
}

void UI::locationPanel() {
    if (mode != Mode::Chooser) return;
    const SDL_Rect panelRect{24, 174, 592, 230};
    fill(panelRect, palette::panel);
    bevel(panelRect, false);
    alignedText(titleFont, chooseForInstall ? "Choose where to install the game" : "Locate your installed game",
                {40, 190, 560, 28}, false, 0, palette::text, true);
    std::string hint = "A game folder will be created inside the folder you choose.";
    if (!chooseForInstall)
        hint = os::conventions().appsAreBundles ? "Paste the game app's location, drop it here, or browse."
                                                : "Paste the game folder's location, drop it here, or browse.";
    alignedText(detailFont, hint, {40, 222, 560, 20}, false, 0, palette::text, true);

    fill(fieldRect, palette::field);
    bevel(fieldRect, true);
    const SDL_Rect inner{fieldRect.x + 7, fieldRect.y + 3, fieldRect.w - 14, fieldRect.h - 6};
    {
        const sdl::ClipScope clip(renderer, inner);
        if (textInput && selectAll) fill(inner, palette::selection);
        const bool empty = locationText.empty();
        alignedText(detailFont, shortened(detailFont, empty ? "Paste a game location..." : locationText, 366), inner,
                    false, 0, empty ? palette::placeholder : palette::text, true);
    }

    itemButton(browseRect, browseItem, "Browse...", palette::text);
    alignedText(detailFont, shortened(detailFont, locationMessage, 560), {40, 290, 560, 24}, false, 0,
                locationValid ? palette::verdictValid : palette::verdictInvalid, true);
    itemButton({40, 338, 270, 36}, acceptItem, chooseForInstall ? "Use This Folder" : "Use This Game",
               locationValid ? palette::text : palette::disabledText);
    itemButton({330, 338, 270, 36}, declineItem, "Back", palette::text);
}

std::string UI::choose(bool install) {
    const std::string previous = locationText;
    setMode(Mode::Chooser);
    chooseForInstall = install;
    statusLine.clear();
    if (install) {
        focus = acceptItem;
        textInput = false;
    } else {
        locationText.clear();
        focus = fieldItem;
        textInput = true;
    }
    selectAll = false;
    pressed = noItem;
    validateLocation();
    if (install && !locationValid) focus = browseItem;
    if (install) SDL_StopTextInput();
    else SDL_StartTextInput();

    auto leave = [&](const std::string& text) {
        SDL_StopTextInput();
        locationText = text;
        setMode(Mode::Plain);
        chooseForInstall = textInput = false;
        validateLocation();
    };
    for (;;) {
        const int code = waitForResult();
        if (code == activated(browseItem)) {
            browse();
        } else if (code == activated(acceptItem) && locationValid) {
            // A picked game executable was judged as the installation that holds it,
            // and that installation is what the caller gets.
            const fs::path picked = pastedLocation(locationText);
            const fs::path chosen = normalFolder(install ? picked : installationOfExecutable(picked));
            leave(install && !chosen.empty() ? chosen.string() : previous);
            return chosen.string();
        } else if (code == activated(declineItem) || code == closeResult) {
            leave(previous);
            return {};
        }
    }
}

std::string UI::installLocation() {
    if (os::conventions().installsInPlace) return pastedLocation(locationText).string();
    return choose(true);
}

void UI::browse() {
    const fs::path start = pastedLocation(locationText);
    std::string chosen;
    if (auto native = chooseNativeFolder(mode == Mode::Chooser && !chooseForInstall, start)) {
        chosen = native->string();
    } else {
        chosen = browseFallback(start);
    }
    if (chosen.empty()) return;
    locationText = chosen;
    validateLocation();
    selectAll = true;
}

std::string UI::browseFallback(fs::path start) {
    std::error_code error;
    if (start.empty() || !fs::is_directory(start, error)) start = defaultBrowseParent();
    FolderBrowser browser(start);
    paintBrowser(browser);
    for (;;) {
        SDL_Event e;
        if (!SDL_PollEvent(&e)) {
            SDL_Delay(30);
            browser.list();
            paintBrowser(browser);
            continue;
        }
        BrowserOutcome outcome;
        if (e.type == SDL_QUIT) return {};
        if (e.type == SDL_KEYDOWN || e.type == SDL_CONTROLLERBUTTONDOWN) {
            outcome = pressBrowserKey(browser, browserKey(e));
        } else if (e.type == SDL_MOUSEBUTTONUP && e.button.button == SDL_BUTTON_LEFT) {
            // Already in canvas pixels, as for the menu (see at()).
            outcome = clickBrowser(browser, {e.button.x, e.button.y});
        } else if (e.type == SDL_CONTROLLERDEVICEADDED || e.type == SDL_CONTROLLERDEVICEREMOVED) {
            rawEvent(e);  // the window's list of open controllers stays current
        } else if (e.type == SDL_DROPFILE || e.type == SDL_DROPTEXT) {
            SDL_free(e.drop.file);  // not a place to drop; SDL's copy is ours to free
        }
        if (outcome.chosen) return *outcome.chosen;
        if (outcome.changed) paintBrowser(browser);
    }
}

void UI::paintBrowser(const FolderBrowser& browser) {
    // The screen underneath is painted without presenting it, so the browser never
    // flickers away between two frames.
    draw(false);
    const SDL_Rect panelRect{20, 90, 600, 370};
    fill(panelRect, palette::panel);
    bevel(panelRect, false);
    alignedText(titleFont, shortened(titleFont, browser.current.string(), 566), {36, 102, 568, 28}, false, 0,
                palette::text, true);
    for (auto [r, label] : {std::pair{browserUpButton, "Up"}, {browserCancelButton, "Cancel"}}) {
        fill(r, palette::face);
        bevel(r, false);
        alignedText(detailFont, label, r, true, 0, palette::text, true);
    }
    alignedText(detailFont, "Enter/A: open   Right: use folder", {126, 132, 368, 26}, true, 0, palette::text, true);
    const int last = lastVisibleRow(browser);
    for (int row = browser.top; row < last; ++row) {
        const SDL_Rect r = browserRow(browser, row);
        fill(r, row == browser.selection ? palette::selection : palette::field);
        const std::string name = row == 0 ? "Use this folder" : browser.entries[row - 1].filename().string();
        alignedText(titleFont, shortened(titleFont, name, 546), {r.x + 8, r.y + 4, 552, 24}, false, 0, palette::text,
                    true);
    }
    SDL_RenderPresent(renderer);
    endFrame();
}

}  // namespace bwd
