// Input to item activations, and the modal loops of the main menu and the dialogs.
// Mouse, keyboard and controller reach every item; close, Escape and B mean back.

#include <bwd/settings.hpp>

#include <cstdio>
#include <optional>
#include <utility>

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
    const bool entering = item == fieldItem && focus != fieldItem;
    focus = item;
    textInput = focus == fieldItem;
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
        if (Y < 434 || Y >= 470) return noItem;
        if (singleButton) return X >= 180 && X < 460 ? acceptItem : noItem;
        if (X >= 40 && X < 310) return acceptItem;
        if (X >= 330 && X < 600) return declineItem;
        return noItem;
    }
    if (mode == Mode::Chooser) {
        if (SDL_PointInRect(&point, &browseRect)) return browseItem;
        if (SDL_PointInRect(&point, &fieldRect)) return fieldItem;
        if (Y >= 338 && Y <= 373) {
            if (X >= 40 && X < 310 && enabled(acceptItem)) return acceptItem;
            if (X >= 330 && X < 600 && enabled(declineItem)) return declineItem;
        }
        return noItem;
    }
    if (X < 8 || X > 631) return noItem;
    for (int i = 0; i < static_cast<int>(labels.size()); ++i) {
        const SDL_Rect button = bottomButton(i);
        if (Y >= button.y && Y < button.y + button.h) return enabled(i) ? i : noItem;
    }
    return noItem;
}

int UI::rawEvent(SDL_Event& e) {
    switch (e.type) {
    case SDL_QUIT: return closeResult;
    case SDL_CONTROLLERDEVICEADDED: openAddedController(e.cdevice.which); return noResult;
    case SDL_CONTROLLERDEVICEREMOVED: closeRemovedController(e.cdevice.which); return noResult;
    case SDL_DROPTEXT:
        // Only dropped files are locations; the text is SDL's copy, ours to free.
        SDL_free(e.drop.file);
        e.drop.file = nullptr;
        return noResult;
    case SDL_DROPFILE: takeDroppedFile(e.drop); return noResult;
    case SDL_TEXTINPUT:
        if (mode == Mode::Chooser) typeIntoField(e.text.text);
        return noResult;
    case SDL_KEYDOWN: return keyPressed(e.key.keysym);
    case SDL_CONTROLLERBUTTONDOWN: return controllerButtonPressed(e.cbutton.button);
    case SDL_MOUSEBUTTONDOWN:
        return e.button.button == SDL_BUTTON_LEFT ? mousePressed(e.button.x, e.button.y) : noResult;
    case SDL_MOUSEBUTTONUP:
        return e.button.button == SDL_BUTTON_LEFT ? mouseReleased(e.button.x, e.button.y) : noResult;
    default: return noResult;
    }
}

// SDL announces the controllers present at start as added too; those are open already.
void UI::openAddedController(int device) {
    const SDL_JoystickID added = SDL_JoystickGetDeviceInstanceID(device);
    if (!SDL_IsGameController(device) || openController(added)) return;
    if (SDL_GameController* controller = SDL_GameControllerOpen(device)) controllers.emplace_back(controller);
}

void UI::closeRemovedController(SDL_JoystickID instance) {
    if (SDL_GameController* controller = openController(instance))
        std::erase_if(controllers, [&](const sdl::Controller& open) { return open.get() == controller; });
}

// SDL hands the dropped path over; it is ours to free in every mode.
void UI::takeDroppedFile(SDL_DropEvent& drop) {
    std::string dropped = drop.file ? drop.file : "";
    SDL_free(drop.file);
    drop.file = nullptr;
    if (mode != Mode::Chooser) return;
    locationText = dropped;
    validateLocation();
    selectAll = true;
}

void UI::typeIntoField(const char* typed) {
    if (!textInput) return;
    if (selectAll) locationText.clear();
    selectAll = false;
    locationText += typed;
    validateLocation();
}

int UI::keyPressed(const SDL_Keysym& key) {
    if (mode == Mode::Chooser && textInput) {
        if (const std::optional<int> result = fieldKeyPressed(key)) return *result;
    }
    if (key.sym == SDLK_ESCAPE) return closeResult;
    if (isFocusBack(key, textInput)) {
        moveFocus(-1);
        return noResult;
    }
    if (isFocusForward(key, textInput)) {
        moveFocus(1);
        return noResult;
    }
    if (key.sym == SDLK_RETURN || (key.sym == SDLK_SPACE && !textInput))
        return enabled(focus) ? activated(focus) : noResult;
    return noResult;
}

std::optional<int> UI::fieldKeyPressed(const SDL_Keysym& key) {
    if (commandKey(key) && key.sym == SDLK_a) {
        selectAll = true;
        return noResult;
    }
    if (commandKey(key) && key.sym == SDLK_v) {
        if (char* clipboard = SDL_GetClipboardText()) {
            locationText = clipboard;
            SDL_free(clipboard);
            validateLocation();
            selectAll = true;
        }
        return noResult;
    }
    if (key.sym == SDLK_BACKSPACE || key.sym == SDLK_DELETE) {
        if (selectAll) locationText.clear();
        else removeLastCharacter(locationText);
        selectAll = false;
        validateLocation();
        return noResult;
    }
    if (key.sym == SDLK_RETURN) return locationValid ? activated(acceptItem) : noResult;
    return std::nullopt;
}

int UI::controllerButtonPressed(Uint8 button) {
    switch (button) {
    case SDL_CONTROLLER_BUTTON_B: return closeResult;
    case SDL_CONTROLLER_BUTTON_DPAD_UP: moveFocus(-1); return noResult;
    case SDL_CONTROLLER_BUTTON_DPAD_DOWN: moveFocus(1); return noResult;
    // Buttons that sit side by side (a question's two answers) are reached
    // sideways too, as with the arrow keys.
    case SDL_CONTROLLER_BUTTON_DPAD_LEFT: moveFocus(-1); return noResult;
    case SDL_CONTROLLER_BUTTON_DPAD_RIGHT: moveFocus(1); return noResult;
    case SDL_CONTROLLER_BUTTON_A: return enabled(focus) ? activated(focus) : noResult;
    default: return noResult;
    }
}

int UI::mousePressed(int x, int y) {
    const int item = at(x, y);
    // The close button acts on press, like a window's own close box.
    if (item == closeItem) return closeResult;
    if (item >= 0) {
        setFocus(item);
        pressed = item;
    }
    return noResult;
}

int UI::mouseReleased(int x, int y) {
    const int item = at(x, y);
    const int wasPressed = pressed;
    pressed = noItem;
    // A click counts only when pressed and released on the same enabled item.
    if (item >= 0 && item == wasPressed && enabled(item)) return activated(item);
    return noResult;
}

int UI::event(SDL_Event& e) {
    if ((mode == Mode::Launcher || mode == Mode::Progress) && e.type == SDL_KEYDOWN && e.key.repeat &&
        (e.key.keysym.sym == SDLK_RETURN || e.key.keysym.sym == SDLK_SPACE))
        return noResult;
    const bool mouseButtonEvent = e.type == SDL_MOUSEBUTTONDOWN || e.type == SDL_MOUSEBUTTONUP;
    if (mode == Mode::Progress && mouseButtonEvent && e.button.clicks > 1) {
        // The progress display sits where the button that started it was: a double
        // click on that button must not cancel with its second click.
        if (e.type == SDL_MOUSEBUTTONUP) pressed = noItem;
        return noResult;
    }
    if (mode == Mode::Launcher && playAnywayPending && e.type == SDL_MOUSEBUTTONUP && e.button.clicks > 1) {
        // The second click of a double click must never confirm "Play anyway".
        pressed = noItem;
        return noResult;
    }
    const bool fromKeyOrButton = e.type == SDL_KEYDOWN || e.type == SDL_CONTROLLERBUTTONDOWN;
    const int code = rawEvent(e);
    if (mode == Mode::Launcher && !bootstrap && updateAvailable && code == activated(playItem)) {
        if (playAnywayPending) {
            playAnywayPending = false;
            return code;
        }
        playAnywayPending = true;
        draw(true);
        return noResult;
    }
    if (playAnywayPending && code != noResult) {
        playAnywayPending = false;
        if (code == closeResult && fromKeyOrButton) {
            draw(true);
            return noResult;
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

MenuChoice UI::menu() {
    paintLauncher();
    // Back from the community link, the focus stays on it: the browser may open
    // behind the window or not at all, and a second Return must not start the game.
    if (std::exchange(backFromReport_, false) && enabled(reportItem)) {
        focus = reportItem;
        draw(true);
    }
    for (;;) {
        const int code = waitForResult();
        if (code == closeResult) return MenuChoice::Closed;
        if (code == activated(playItem)) return MenuChoice::Play;
        if (code == activated(updateItem)) return MenuChoice::Update;
        if (code == activated(reportItem)) {
            backFromReport_ = true;
            return MenuChoice::ReportBugs;
        }
    }
}

NoticeEnd UI::notice(const std::string& text) {
    // Standard error is what a bug report carries: it says what the player was told.
    std::fprintf(stderr, "Notice: %s\n", text.c_str());
    cancelRequested = false;
    singleButton = true;
    setMode(Mode::Dialog);
    focus = acceptItem;
    pressed = noItem;
    textInput = false;
    SDL_StopTextInput();
    dialogTitle = "Brinewood Remastered";
    message = text;
    acceptLabel = "Back";
    for (;;) {
        const int code = waitForResult();
        if (code == closeResult || code == activated(acceptItem)) {
            setMode(Mode::Plain);
            return code == closeResult ? NoticeEnd::Closed : NoticeEnd::Back;
        }
    }
}

bool UI::ask(const std::string& title, const std::string& question, const std::string& yes, const std::string& no) {
    cancelRequested = singleButton = false;
    setMode(Mode::Dialog);
    focus = declineItem;  // the safe answer is the default
    pressed = noItem;
    textInput = false;
    SDL_StopTextInput();
    dialogTitle = title;
    message = question;
    acceptLabel = yes;
    declineLabel = no;
    for (;;) {
        const int code = waitForResult();
        if (code == activated(acceptItem) || code == activated(declineItem) || code == closeResult) {
            setMode(Mode::Plain);
            return code == activated(acceptItem);
        }
    }
}

void UI::reportBugs() {
    const std::string link(settings::communityUrl);
    if (SDL_OpenURL(link.c_str()) != 0) notice("Open this Discord invite to report a bug:\n\n" + link);
}

}  // namespace bwd
