// The location field, its verdicts, the chooser screen and the in-window folder
// browser. Validation never throws: every failure becomes the verdict text.

#include <nlohmann/json.hpp>

#include <cstdlib>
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
    locationValid = false;
    const bool chooser = mode == Mode::Chooser;
    const bool locating = chooser && !chooseForInstall;
    try {
        fs::path p = pastedLocation(locationText);
        if (p.empty()) {
            locationMessage = chooser ? "Paste a location or choose Browse." : "Choose a folder for your game.";
            return;
        }
        if (!chooser && !bootstrap) {
            locationMessage = "Installed game location";
            locationValid = true;
            return;
        }
        if (!locating) {
            if (!fs::is_directory(p)) {
                locationMessage = "Choose an existing folder for your game.";
                return;
            }
            if (!writableDirectory(p)) {
                locationMessage = chooser ? "Choose a writable folder, such as your Games folder."
                                              : "Move the launcher to a folder you own.";
                return;
            }
            if (chooser) {
                const fs::path destination = gameDestination(p);
                std::error_code error;
                if (fs::exists(fs::symlink_status(destination, error)) && !isBootstrap(destination)) {
                    locationMessage = "Game folder already exists. Choose another installation folder.";
                    return;
                }
                locationMessage = "Install to: " + destination.string();
                locationValid = true;
                return;
            }
            locationMessage = "The game will install beside this launcher.";
            locationValid = true;
            return;
        }

        const std::string notFound = std::string("Game not found. Choose the game folder") +
                                     (os::conventions().appsAreBundles ? " or app." : ".");
        p = installationOfExecutable(p);
        if (isLink(withoutTrailingSeparators(p)) || !isRegular(p / releasePath) || !isRegular(p / launcher)) {
            locationMessage = notFound;
            return;
        }
        const nlohmann::json identity = nlohmann::json::parse(read(p / releasePath));
        const nlohmann::json& schema = identity.at("schema");
        const std::string revision = identity.at("revision").get<std::string>();
        const auto profile = identity.find("engine_profile");
        const bool releaseProfile = profile == identity.end() || (profile->is_string() && *profile == "release");
        if (!schema.is_number() || schema != 1 || !isLowerHex(revision, 40) || !releaseProfile) {
            locationMessage = notFound;
            return;
        }
        locationMessage = "Game found - version " + identity.at("version").get<std::string>();
        locationValid = true;
    } catch (const std::exception&) {
        locationValid = false;
        locationMessage = locating ? "Game not found. Check the location and try again."
                                   : "Cannot use this folder. Check the location and try again.";
    }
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

    const SDL_Rect upButton{36, 132, 84, 26};
    const SDL_Rect cancelButton{500, 132, 104, 26};
    auto rowRect = [&](int row) { return SDL_Rect{36, 166 + 34 * (row - browser.top), 568, 32}; };
    auto paint = [&] {
        // The screen underneath is painted without presenting it, so the browser
        // never flickers away between two frames.
        draw(false);
        const SDL_Rect panelRect{20, 90, 600, 370};
        fill(panelRect, palette::panel);
        bevel(panelRect, false);
        alignedText(titleFont, shortened(titleFont, browser.current.string(), 566), {36, 102, 568, 28}, false, 0,
                    palette::text, true);
        for (auto [r, label] : {std::pair{upButton, "Up"}, {cancelButton, "Cancel"}}) {
            fill(r, palette::face);
            bevel(r, false);
            alignedText(detailFont, label, r, true, 0, palette::text, true);
        }
        alignedText(detailFont, "Enter/A: open   Right: use folder", {126, 132, 368, 26}, true, 0, palette::text, true);
        const int last = std::min(browser.rows(), browser.top + FolderBrowser::visibleRows);
        for (int row = browser.top; row < last; ++row) {
            const SDL_Rect r = rowRect(row);
            fill(r, row == browser.selection ? palette::selection : palette::field);
            const std::string name = row == 0 ? "Use this folder" : browser.entries[row - 1].filename().string();
            alignedText(titleFont, shortened(titleFont, name, 546), {r.x + 8, r.y + 4, 552, 24}, false, 0,
                        palette::text, true);
        }
        SDL_RenderPresent(renderer);
        endFrame();
    };
    auto activate = [&](int row) -> std::optional<std::string> {
        if (row == 0) return browser.current.string();
        browser.open(browser.entries[row - 1]);
        return std::nullopt;
    };

    paint();
    for (;;) {
        SDL_Event e;
        if (!SDL_PollEvent(&e)) {
            SDL_Delay(30);
            browser.list();
            paint();
            continue;
        }
        bool changed = false;
        if (e.type == SDL_QUIT) return {};
        if (e.type == SDL_KEYDOWN || e.type == SDL_CONTROLLERBUTTONDOWN) {
            enum class Key { none, back, up, down, right, left, enter } key = Key::none;
            if (e.type == SDL_KEYDOWN) {
                switch (e.key.keysym.sym) {
                case SDLK_ESCAPE: key = Key::back; break;
                case SDLK_UP: key = Key::up; break;
                case SDLK_DOWN: key = Key::down; break;
                case SDLK_RIGHT: key = Key::right; break;
                case SDLK_LEFT: key = Key::left; break;
                case SDLK_RETURN: key = Key::enter; break;
                default: break;
                }
            } else {
                switch (e.cbutton.button) {
                case SDL_CONTROLLER_BUTTON_B: key = Key::back; break;
                case SDL_CONTROLLER_BUTTON_DPAD_UP: key = Key::up; break;
                case SDL_CONTROLLER_BUTTON_DPAD_DOWN: key = Key::down; break;
                case SDL_CONTROLLER_BUTTON_DPAD_RIGHT: key = Key::right; break;
                case SDL_CONTROLLER_BUTTON_DPAD_LEFT: key = Key::left; break;
                case SDL_CONTROLLER_BUTTON_A: key = Key::enter; break;
                default: break;
                }
            }
            switch (key) {
            case Key::back: return {};
            case Key::up: browser.move(-1); changed = true; break;
            case Key::down: browser.move(1); changed = true; break;
            case Key::right: return browser.current.string();
            case Key::left: browser.up(); changed = true; break;
            case Key::enter:
                if (auto chosen = activate(browser.selection)) return *chosen;
                changed = true;
                break;
            case Key::none: break;
            }
        } else if (e.type == SDL_MOUSEBUTTONUP && e.button.button == SDL_BUTTON_LEFT) {
            // Already in canvas pixels, as for the menu (see at()).
            const SDL_Point point{e.button.x, e.button.y};
            if (SDL_PointInRect(&point, &cancelButton)) return {};
            if (SDL_PointInRect(&point, &upButton)) {
                browser.up();
                changed = true;
            }
            const int last = std::min(browser.rows(), browser.top + FolderBrowser::visibleRows);
            for (int row = browser.top; !changed && row < last; ++row) {
                const SDL_Rect r = rowRect(row);
                if (!SDL_PointInRect(&point, &r)) continue;
                browser.selection = row;
                if (auto chosen = activate(row)) return *chosen;
                changed = true;
            }
        } else if (e.type == SDL_CONTROLLERDEVICEADDED || e.type == SDL_CONTROLLERDEVICEREMOVED) {
            rawEvent(e);  // the window's list of open controllers stays current
        } else if (e.type == SDL_DROPFILE || e.type == SDL_DROPTEXT) {
            SDL_free(e.drop.file);  // not a place to drop; SDL's copy is ours to free
        }
        if (changed) paint();
    }
}

}  // namespace bwd
