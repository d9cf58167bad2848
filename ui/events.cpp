// Input to item activations, and the modal loops of the main menu and the dialogs.
// Mouse, keyboard and controller reach every item; close, Escape and B mean back.

#include <bwd/settings.hpp>

#include <cstdio>

#include "ui/ui.hpp"

namespace bwd {
namespace {

constexpr int closeItem = -2;

bool isFocusBack(const SDL_Keysym& key, bool editing) {
    if (key.sym == SDLK_UP) return true;
    if (key.sym == SDLK_LEFT && !editing) return true;
    return key.sym == SDLK_TAB && (key.mod & KMOD_SHIFT);
}

bool isFocusForward(const SDL_Keysym& key, bool editing) {
    if (key.sym == SDLK_DOWN) return true;
    if (key.sym == SDLK_RIGHT && !editing) return true;
    return key.sym == SDLK_TAB && !(key.mod & KMOD_SHIFT);
}

bool commandKey(const SDL_Keysym& key) { return key.mod & (KMOD_CTRL | KMOD_GUI); }

void removeLastCharacter(std::string& text) {
    if (text.empty()) return;
    std::size_t end = text.size() - 1;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.erase(end);
}

}  // namespace

SDL_GameController* UI::openController(SDL_JoystickID instance) const {
    for (const sdl::Controller& controller : controllers)
        if (SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(controller)) == instance) return controller;
    return nullptr;
}

void UI::setFocus(int item) {
    const bool entering = item == 5 && focus != 5;
    focus = item;
    textInput = focus == 5;
    if (textInput) {
        SDL_StartTextInput();
        if (entering) selectAll = true;
    } else {
        SDL_StopTextInput();
    }
}

void UI::moveFocus(int step) {
    const int count = itemCount();
    if (count < 1) return;
    int item = focus;
    for (int taken = 0; taken < count; ++taken) {
        item = ((item + step) % count + count) % count;
        if (enabled(item)) break;
    }
    setFocus(item);
}

int UI::at(int x, int y) {
    // The renderer's logical size makes SDL deliver mouse positions in canvas
    // pixels already; converting them again would shrink every click towards the
    // top left whenever the window is smaller than the canvas.
    const SDL_Point point{x, y};
    if (SDL_PointInRect(&point, &closeRect)) return closeItem;
    const int X = point.x, Y = point.y;
    if (mode == Mode::Dialog) {
        if (Y < 434 || Y >= 470) return -1;
        if (singleButton) return X >= 180 && X < 460 ? 6 : -1;
        if (X >= 40 && X < 310) return 6;
        if (X >= 330 && X < 600) return 7;
        return -1;
    }
    if (mode == Mode::Chooser) {
        if (SDL_PointInRect(&point, &browseRect)) return 4;
        if (SDL_PointInRect(&point, &fieldRect)) return 5;
        if (Y >= 338 && Y <= 373) {
            if (X >= 40 && X < 310 && enabled(6)) return 6;
            if (X >= 330 && X < 600 && enabled(7)) return 7;
        }
        return -1;
    }
    if (X < 8 || X > 631) return -1;
    for (int i = 0; i < static_cast<int>(labels.size()); ++i) {
        const SDL_Rect button = bottomButton(i);
        if (Y >= button.y && Y < button.y + button.h) return enabled(i) ? i : -1;
    }
    return -1;
}

int UI::rawEvent(SDL_Event& e) {
    if (e.type == SDL_QUIT) return -1;
    if (e.type == SDL_CONTROLLERDEVICEADDED) {
        // SDL announces the controllers present at start as added too; those are
        // open already.
        const SDL_JoystickID added = SDL_JoystickGetDeviceInstanceID(e.cdevice.which);
        if (SDL_IsGameController(e.cdevice.which) && !openController(added)) {
            if (SDL_GameController* controller = SDL_GameControllerOpen(e.cdevice.which))
                controllers.emplace_back(controller);
        }
        return 0;
    }
    if (e.type == SDL_CONTROLLERDEVICEREMOVED) {
        if (SDL_GameController* controller = openController(e.cdevice.which))
            std::erase_if(controllers, [&](const sdl::Controller& open) { return open.get() == controller; });
        return 0;
    }
    if (e.type == SDL_DROPTEXT) {
        // Only dropped files are locations; the text is SDL's copy, ours to free.
        SDL_free(e.drop.file);
        e.drop.file = nullptr;
        return 0;
    }

    if (e.type == SDL_DROPFILE) {
        // SDL hands the dropped path over; it is ours to free in every mode.
        std::string dropped = e.drop.file ? e.drop.file : "";
        SDL_free(e.drop.file);
        e.drop.file = nullptr;
        if (mode == Mode::Chooser) {
            locationText = dropped;
            validateLocation();
            selectAll = true;
        }
        return 0;
    }
    const bool editing = mode == Mode::Chooser;
    if (editing && e.type == SDL_TEXTINPUT) {
        if (!textInput) return 0;
        if (selectAll) locationText.clear();
        selectAll = false;
        locationText += e.text.text;
        validateLocation();
        return 0;
    }
    if (editing && textInput && e.type == SDL_KEYDOWN) {
        const SDL_Keysym& key = e.key.keysym;
        if (commandKey(key) && key.sym == SDLK_a) {
            selectAll = true;
            return 0;
        }
        if (commandKey(key) && key.sym == SDLK_v) {
            if (char* clipboard = SDL_GetClipboardText()) {
                locationText = clipboard;
                SDL_free(clipboard);
                validateLocation();
                selectAll = true;
            }
            return 0;
        }
        if (key.sym == SDLK_BACKSPACE || key.sym == SDLK_DELETE) {
            if (selectAll) locationText.clear();
            else removeLastCharacter(locationText);
            selectAll = false;
            validateLocation();
            return 0;
        }
        if (key.sym == SDLK_RETURN) return locationValid ? 7 : 0;
    }

    if (e.type == SDL_KEYDOWN) {
        const SDL_Keysym& key = e.key.keysym;
        if (key.sym == SDLK_ESCAPE) return -1;
        if (isFocusBack(key, textInput)) {
            moveFocus(-1);
            return 0;
        }
        if (isFocusForward(key, textInput)) {
            moveFocus(1);
            return 0;
        }
        if (key.sym == SDLK_RETURN || (key.sym == SDLK_SPACE && !textInput)) return enabled(focus) ? focus + 1 : 0;
        return 0;
    }
    if (e.type == SDL_CONTROLLERBUTTONDOWN) {
        switch (e.cbutton.button) {
        case SDL_CONTROLLER_BUTTON_B: return -1;
        case SDL_CONTROLLER_BUTTON_DPAD_UP: moveFocus(-1); return 0;
        case SDL_CONTROLLER_BUTTON_DPAD_DOWN: moveFocus(1); return 0;
        // Buttons that sit side by side (a question's two answers) are reached
        // sideways too, as with the arrow keys.
        case SDL_CONTROLLER_BUTTON_DPAD_LEFT: moveFocus(-1); return 0;
        case SDL_CONTROLLER_BUTTON_DPAD_RIGHT: moveFocus(1); return 0;
        case SDL_CONTROLLER_BUTTON_A: return enabled(focus) ? focus + 1 : 0;
        default: return 0;
        }
    }
    if (e.type == SDL_MOUSEBUTTONDOWN && e.button.button == SDL_BUTTON_LEFT) {
        const int item = at(e.button.x, e.button.y);
        // The close button acts on press, like a window's own close box.
        if (item == closeItem) return -1;
        if (item >= 0) {
            setFocus(item);
            pressed = item;
        }
        return 0;
    }
    if (e.type == SDL_MOUSEBUTTONUP && e.button.button == SDL_BUTTON_LEFT) {
        const int item = at(e.button.x, e.button.y);
        const int wasPressed = pressed;
        pressed = -1;
        // A click counts only when pressed and released on the same enabled item.
        if (item >= 0 && item == wasPressed && enabled(item)) return item + 1;
        return 0;
    }
    return 0;
}

int UI::event(SDL_Event& e) {
    if ((mode == Mode::Launcher || mode == Mode::Progress) && e.type == SDL_KEYDOWN && e.key.repeat &&
        (e.key.keysym.sym == SDLK_RETURN || e.key.keysym.sym == SDLK_SPACE))
        return 0;
    if (mode == Mode::Progress && (e.type == SDL_MOUSEBUTTONDOWN || e.type == SDL_MOUSEBUTTONUP) && e.button.clicks > 1) {
        // The progress display sits where the button that started it was: a double
        // click on that button must not cancel with its second click.
        if (e.type == SDL_MOUSEBUTTONUP) pressed = -1;
        return 0;
    }
    if (mode == Mode::Launcher && playAnywayPending && e.type == SDL_MOUSEBUTTONUP && e.button.clicks > 1) {
        // The second click of a double click must never confirm "Play anyway".
        pressed = -1;
        return 0;
    }
    const bool fromKeyOrButton = e.type == SDL_KEYDOWN || e.type == SDL_CONTROLLERBUTTONDOWN;
    const int code = rawEvent(e);
    if (mode == Mode::Launcher && !bootstrap && updateAvailable && code == 1) {
        if (playAnywayPending) {
            playAnywayPending = false;
            return 1;
        }
        playAnywayPending = true;
        draw(true);
        return 0;
    }
    if (playAnywayPending && code != 0) {
        playAnywayPending = false;
        if (code == -1 && fromKeyOrButton) {
            draw(true);
            return 0;
        }
    }
    return code;
}

int UI::waitForResult() {
    for (;;) {
        draw(true);
        SDL_Event e;
        bool idle = true;
        while (SDL_PollEvent(&e)) {
            idle = false;
            if (const int code = event(e)) return code;
        }
        if (idle) SDL_Delay(30);
    }
}

int UI::menu() {
    paintLauncher();
    for (;;) {
        const int code = waitForResult();
        if (code == -1) return 0;
        if (code >= 1 && code <= 3) return code;
    }
}

int UI::notice(const std::string& text) {
    // Standard error is what a bug report carries: it says what the player was told.
    std::fprintf(stderr, "Notice: %s\n", text.c_str());
    cancelRequested = false;
    singleButton = true;
    setMode(Mode::Dialog);
    focus = 6;
    pressed = -1;
    textInput = false;
    SDL_StopTextInput();
    dialogTitle = "Brinewood Remastered";
    message = text;
    acceptLabel = "Back";
    for (;;) {
        const int code = waitForResult();
        if (code == -1 || code == 7) {
            setMode(Mode::Plain);
            return code;
        }
    }
}

bool UI::ask(const std::string& question, const std::string& yes, const std::string& no) {
    cancelRequested = singleButton = false;
    setMode(Mode::Dialog);
    focus = 7;  // the safe answer is the default
    pressed = -1;
    textInput = false;
    SDL_StopTextInput();
    dialogTitle = bootstrap ? "Install Brinewood Remastered" : "Update Brinewood Remastered";
    message = question;
    acceptLabel = yes;
    declineLabel = no;
    for (;;) {
        const int code = waitForResult();
        if (code == 7 || code == 8 || code == -1) {
            setMode(Mode::Plain);
            return code == 7;
        }
    }
}

void UI::reportBugs() {
    const std::string link(settings::communityUrl);
    if (SDL_OpenURL(link.c_str()) != 0) notice("Open this Discord invite to report a bug:\n\n" + link);
}

}  // namespace bwd
