// Input as a person gives it: clicks, keys and controller buttons, through the
// menu and the dialogs' own loops.

#include "support/sdl_events.hpp"
#include "window_fixture.hpp"

namespace bwd::testing {
namespace {

// Centres of the bottom buttons in the play look.
constexpr int playY = 555, updateY = 621, discordY = 671;

// One press and one release, whatever the count: clicks is the number SDL puts on a click in a
// series. A double click is therefore click(x, y, 1) followed by click(x, y, 2).
std::vector<SDL_Event> click(int x, int y, int clicks = 1) { return {mouseButton(true, x, y, clicks), mouseButton(false, x, y, clicks)}; }

}  // namespace

// A result of 0 means nothing was chosen, -1 means close or go back, and a positive number is the
// focused button's index plus one: Return on button 0 gives 1, A on button 1 gives 2.
TEST_F(WindowTest, KeysAndControllerButtonsMapToFocusMovesAndActivations) {
    auto ui = open("1.2");
    ui->paintLauncher();
    struct Case {
        std::string name;
        SDL_Event event;
        int result;
        int focusAfter;
    };
    // The order matters: all rows go to the same window, and each starts from the focus the row
    // before it left. A row added or moved changes what the later ones must expect.
    const Case cases[] = {
        {"Down", keyDown(SDLK_DOWN), 0, 1},
        {"Tab", keyDown(SDLK_TAB), 0, 2},
        {"Right wraps over disabled items", keyDown(SDLK_RIGHT), 0, 0},
        {"Up wraps back", keyDown(SDLK_UP), 0, 2},
        {"Shift+Tab", keyDown(SDLK_TAB, KMOD_LSHIFT), 0, 1},
        {"Left", keyDown(SDLK_LEFT), 0, 0},
        {"Return", keyDown(SDLK_RETURN), 1, 0},
        {"Space", keyDown(SDLK_SPACE), 1, 0},
        {"Escape", keyDown(SDLK_ESCAPE), -1, 0},
        {"D-pad down", controllerButton(SDL_CONTROLLER_BUTTON_DPAD_DOWN), 0, 1},
        {"A", controllerButton(SDL_CONTROLLER_BUTTON_A), 2, 1},
        {"D-pad up", controllerButton(SDL_CONTROLLER_BUTTON_DPAD_UP), 0, 0},
        {"B", controllerButton(SDL_CONTROLLER_BUTTON_B), -1, 0},
        {"close request", quitEvent(), -1, 0},
        {"another key", keyDown(SDLK_x), 0, 0},
        {"D-pad right", controllerButton(SDL_CONTROLLER_BUTTON_DPAD_RIGHT), 0, 1},
        {"D-pad left", controllerButton(SDL_CONTROLLER_BUTTON_DPAD_LEFT), 0, 0},
    };
    // Taken by value so that rawEvent gets an event it can modify while the table stays const.
    for (Case c : cases) {
        EXPECT_EQ(ui->rawEvent(c.event), c.result) << c.name;
        EXPECT_EQ(ui->focus, c.focusAfter) << c.name;
    }
}

// A question's two answers sit side by side: left and right (arrows or D-pad) move
// between them, as up and down do.
TEST_F(WindowTest, LeftAndRightMoveBetweenTheAnswersOfAQuestion) {
    auto ui = open("1.2");
    ui->paintLauncher();
    ui->mode = UI::Mode::Dialog;
    ui->singleButton = false;
    // 6 is the left answer and 7 the right one; dialog answers have focus numbers apart from the
    // launcher's buttons, which start at 0.
    ui->focus = 6;
    struct Case {
        std::string name;
        SDL_Event event;
        int focusAfter;
    };
    const Case cases[] = {
        {"Right", keyDown(SDLK_RIGHT), 7},
        {"Left", keyDown(SDLK_LEFT), 6},
        {"D-pad right", controllerButton(SDL_CONTROLLER_BUTTON_DPAD_RIGHT), 7},
        {"D-pad left", controllerButton(SDL_CONTROLLER_BUTTON_DPAD_LEFT), 6},
    };
    for (const Case& c : cases) {
        SDL_Event event = c.event;
        // Moving between the answers must not give one, hence 0.
        EXPECT_EQ(ui->rawEvent(event), 0) << c.name;
        EXPECT_EQ(ui->focus, c.focusAfter) << c.name;
    }
}

// The press records the button in pressed and moves the focus at once, and the release decides.
// Here a press on button 1 released over button 2 yields 0 and clears pressed to -1; pressing and
// releasing on button 2 yields 3, its index plus one.
TEST_F(WindowTest, AClickCountsOnlyWhenPressedAndReleasedOnTheSameButton) {
    auto ui = open("1.2");
    ui->paintLauncher();
    SDL_Event down = mouseButton(true, 320, updateY), upElsewhere = mouseButton(false, 320, discordY);
    EXPECT_EQ(ui->rawEvent(down), 0);
    EXPECT_EQ(ui->pressed, 1);
    EXPECT_EQ(ui->focus, 1);
    EXPECT_EQ(ui->rawEvent(upElsewhere), 0);
    EXPECT_EQ(ui->pressed, -1);
    SDL_Event downAgain = mouseButton(true, 320, discordY), upSame = mouseButton(false, 320, discordY);
    ui->rawEvent(downAgain);
    EXPECT_EQ(ui->rawEvent(upSame), 3);
    // Level with the update button but too far left to hit it, so there is nothing to press.
    SDL_Event outside = mouseButton(true, 4, updateY);
    EXPECT_EQ(ui->rawEvent(outside), 0);
    EXPECT_EQ(ui->pressed, -1);
}

TEST_F(WindowTest, TheCloseButtonActsOnPress) {
    auto ui = open("1.2");
    ui->paintLauncher();
    // The close button has a code of its own, apart from the button indexes and from the -1 that
    // pressed holds when no button is down.
    EXPECT_EQ(ui->at(619, 20), -2);
    SDL_Event press = mouseButton(true, 619, 20);
    EXPECT_EQ(ui->rawEvent(press), -1);
}

TEST_F(WindowTest, MenuReturnsTheClickedButtonOrZeroOnClose) {
    auto ui = open("1.2");
    struct Case {
        std::string name;
        std::vector<SDL_Event> input;
        MenuChoice result;
    };
    // Each input is queued in full before menu() runs, so it has to contain something that ends
    // the menu. The mismatched press and release choose nothing, which is why an Escape follows
    // them.
    const Case cases[] = {
        {"play", click(320, playY), MenuChoice::Play},
        {"update", click(320, updateY), MenuChoice::Update},
        {"discord", click(320, discordY), MenuChoice::ReportBugs},
        {"press on one, release on another, then Escape",
         {mouseButton(true, 320, playY), mouseButton(false, 320, updateY), keyDown(SDLK_ESCAPE)},
         MenuChoice::Closed},
        {"close button", {mouseButton(true, 619, 20)}, MenuChoice::Closed},
        {"controller",
         {controllerButton(SDL_CONTROLLER_BUTTON_DPAD_DOWN), controllerButton(SDL_CONTROLLER_BUTTON_A)},
         MenuChoice::Update},
    };
    for (const Case& c : cases) {
        drain();
        push(c.input);
        EXPECT_EQ(ui->menu(), c.result) << c.name;
    }
}

// The community link may open a browser behind the window, or nothing at all: back
// in the menu the focus stays on the link, so a second Return or A press opens it
// again instead of starting the game.
TEST_F(WindowTest, AfterTheCommunityLinkTheFocusStaysOnIt) {
    auto ui = open("1.2");
    for (const SDL_Event activate : {keyDown(SDLK_RETURN), controllerButton(SDL_CONTROLLER_BUTTON_A)}) {
        drain();
        // Two steps down lead from Play to the link, index 2, provided the focus starts on Play.
        // The second round of the loop relies on the first having ended with Play chosen.
        push({keyDown(SDLK_DOWN), keyDown(SDLK_DOWN), activate});
        ASSERT_EQ(ui->menu(), MenuChoice::ReportBugs);
        // No movement this time: the activation alone has to find the focus still on the link.
        push({activate});
        EXPECT_EQ(ui->menu(), MenuChoice::ReportBugs) << "the second activation opens the link again";
        EXPECT_EQ(ui->focus, 2);
        push({keyDown(SDLK_UP), keyDown(SDLK_UP), activate});
        EXPECT_EQ(ui->menu(), MenuChoice::Play);
        push({activate});
        EXPECT_EQ(ui->menu(), MenuChoice::Play) << "another choice starts the menu on Play again";
    }
}

// With an update waiting, the first activation of Play only sets playAnywayPending, and a further
// one starts the game. The second half of a double click carries a count of 2 and must not be
// taken as that further one.
TEST_F(WindowTest, WithAnUpdateWaitingADoubleClickOnPlayOnlyAsks) {
    auto ui = open("1.2");
    ui->updateAvailable = true;
    drain();
    std::vector<SDL_Event> input = click(320, playY, 1);
    for (SDL_Event e : click(320, playY, 2)) input.push_back(e);
    // The first Escape withdraws the pending question and the second closes the menu. Had the
    // double click started the game, menu() would have returned Play before reading either.
    input.push_back(keyDown(SDLK_ESCAPE));
    input.push_back(keyDown(SDLK_ESCAPE));
    push(input);
    EXPECT_EQ(ui->menu(), MenuChoice::Closed) << "the double click must not start the game";

    drain();
    input = click(320, playY, 1);
    for (SDL_Event e : click(320, playY, 2)) input.push_back(e);
    // A count of 1 marks a new click, so this one confirms what the first click asked.
    for (SDL_Event e : click(320, playY, 1)) input.push_back(e);
    push(input);
    EXPECT_EQ(ui->menu(), MenuChoice::Play) << "a third, separate click plays";
    EXPECT_FALSE(ui->playAnywayPending);
}

TEST_F(WindowTest, EscapeFirstWithdrawsPlayAnywayThenCloses) {
    auto ui = open("1.2");
    ui->updateAvailable = true;
    ui->paintLauncher();
    SDL_Event ret = keyDown(SDLK_RETURN);
    // Play has the focus, yet the result is 0 instead of 1, because the first activation only
    // asks.
    EXPECT_EQ(ui->event(ret), 0);
    EXPECT_TRUE(ui->playAnywayPending);
    const Frame frame = capture(*ui);
    frame.save("launcher-play-anyway");
    SDL_Event escape = keyDown(SDLK_ESCAPE);
    EXPECT_EQ(ui->event(escape), 0);
    EXPECT_FALSE(ui->playAnywayPending);
    EXPECT_EQ(ui->event(escape), -1);
    SDL_Event b = controllerButton(SDL_CONTROLLER_BUTTON_B);
    // Asks again, so that B has a question to withdraw; without one pending it would return -1, as
    // the second Escape did.
    ui->event(ret);
    EXPECT_EQ(ui->event(b), 0) << "B withdraws like Escape";
    // The question is pending once more, to show that the close button does not stop at
    // withdrawing it.
    ui->event(ret);
    SDL_Event press = mouseButton(true, 619, 20);
    EXPECT_EQ(ui->event(press), -1) << "the close button still closes";
}

TEST_F(WindowTest, HeldReturnActivatesOnce) {
    auto ui = open("1.2");
    ui->updateAvailable = true;  // a second activation would start the game
    drain();
    // The true argument marks the key as repeating. Only the first Return counts and asks, so the
    // two Escapes then withdraw and close; a repeat taken as a press would make menu() return
    // Play.
    push({keyDown(SDLK_RETURN), keyDown(SDLK_RETURN, KMOD_NONE, true), keyDown(SDLK_RETURN, KMOD_NONE, true),
          keyDown(SDLK_ESCAPE), keyDown(SDLK_ESCAPE)});
    EXPECT_EQ(ui->menu(), MenuChoice::Closed);
}

TEST_F(WindowTest, InstallLookWithAnUnusableLocationKeepsTheFocusOnTheOnlyEnabledButton) {
    auto ui = open();
    ui->setBootstrap(true);
    // This folder is not created, which makes the location unusable and leaves button 2 as the one
    // that can take the focus.
    ui->locationText = (temp / "missing").string();
    ui->paintLauncher();
    ASSERT_EQ(ui->focus, 2);
    // Whatever the direction, a move skips the disabled buttons and wraps round to where it began.
    for (SDL_Event e : {keyDown(SDLK_DOWN), keyDown(SDLK_UP), keyDown(SDLK_TAB), controllerButton(SDL_CONTROLLER_BUTTON_DPAD_UP)}) {
        ui->rawEvent(e);
        EXPECT_EQ(ui->focus, 2);
    }
    SDL_Event down = mouseButton(true, 320, 539);
    ui->rawEvent(down);
    EXPECT_EQ(ui->pressed, -1) << "a disabled button cannot be pressed";
}

// The focus starts on the second answer, so Return at once gives false and one move is needed to
// reach true. Escape and B count as declining.
TEST_F(WindowTest, QuestionDefaultsToTheSafeAnswer) {
    auto ui = open("1.2");
    struct Case {
        std::string name;
        std::vector<SDL_Event> input;
        bool answer;
    };
    const Case cases[] = {
        {"Return at once", {keyDown(SDLK_RETURN)}, false},
        {"Left then Return", {keyDown(SDLK_LEFT), keyDown(SDLK_RETURN)}, true},
        {"click on the first button", click(175, 452), true},
        {"click on the second button", click(465, 452), false},
        {"Escape", {keyDown(SDLK_ESCAPE)}, false},
        {"controller up and A", {controllerButton(SDL_CONTROLLER_BUTTON_DPAD_UP), controllerButton(SDL_CONTROLLER_BUTTON_A)}, true},
        {"B", {controllerButton(SDL_CONTROLLER_BUTTON_B)}, false},
    };
    for (const Case& c : cases) {
        drain();
        push(c.input);
        EXPECT_EQ(ui->ask("Update Brinewood Remastered", "Download the update now?", "Update", "Not Now"), c.answer)
            << c.name;
        // The question must leave dialog mode however it was answered, since the same window goes
        // on to the next case.
        EXPECT_NE(ui->mode, UI::Mode::Dialog) << c.name;
        EXPECT_EQ(ui->dialogTitle, "Update Brinewood Remastered");
    }
    // The title says what the question asks, whichever look the window is in.
    ui->bootstrap = true;
    push({keyDown(SDLK_ESCAPE)});
    ui->ask("Repair the game files", "3 game files are damaged or missing. Repair them?", "Repair", "Back");
    EXPECT_EQ(ui->dialogTitle, "Repair the game files");
}

// A notice has a single button, so Down leaves the focus on it and Return gives Back. B is not a
// way of pressing that button: like a close request, it gives Closed.
TEST_F(WindowTest, NoticeReturnsBackOrClose) {
    auto ui = open("1.2");
    drain();
    push({keyDown(SDLK_DOWN), keyDown(SDLK_RETURN)});
    EXPECT_EQ(ui->notice("The update service cannot be reached."), NoticeEnd::Back);
    EXPECT_EQ(ui->dialogTitle, "Brinewood Remastered");
    EXPECT_EQ(ui->acceptLabel, "Back");
    push({click(320, 452)});
    EXPECT_EQ(ui->notice("Again"), NoticeEnd::Back);
    push({controllerButton(SDL_CONTROLLER_BUTTON_B)});
    EXPECT_EQ(ui->notice("Again"), NoticeEnd::Closed);
    push({quitEvent()});
    EXPECT_EQ(ui->notice("Again"), NoticeEnd::Closed);
}

TEST_F(WindowTest, AddedGameControllersAreOpened) {
    auto ui = open("1.2");
    // Compared as a difference, because the machine running the test may have controllers of its
    // own.
    const std::size_t before = ui->controllers.size();
    const int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX,
                                                SDL_CONTROLLER_BUTTON_MAX, 0);
    ASSERT_GE(index, 0) << SDL_GetError();
    ASSERT_TRUE(SDL_IsGameController(index));
    SDL_Event added{};
    added.type = SDL_CONTROLLERDEVICEADDED;
    // For an added device SDL passes the device index here, not the instance id that its removal
    // event carries.
    added.cdevice.which = index;
    EXPECT_EQ(ui->rawEvent(added), 0);
    ASSERT_EQ(ui->controllers.size(), before + 1);

    // Virtual devices belong to the process, not to the window, so a later test would find this
    // one still attached.
    SDL_JoystickDetachVirtual(index);
}

// Feeds every waiting event to the window, as its loops do.
void deliver(WindowUnderTest& ui) {
    SDL_Event e;
    while (SDL_PollEvent(&e)) ui.rawEvent(e);
}

// Being listed and announced gives the window two chances to open the same controller. It must do
// so once: a second entry would hold another reference, and the device would stay open after
// unplugging.
TEST_F(WindowTest, ControllersPresentAtStartAreOpenedOnceAndClosedWhenUnplugged) {
    // The controller is there before the window: SDL both lists it and announces it.
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    const int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX,
                                                SDL_CONTROLLER_BUTTON_MAX, 0);
    ASSERT_GE(index, 0) << SDL_GetError();
    // The instance id stays with a device, while its index can pass to another one after a detach.
    // The checks after unplugging need the id.
    const SDL_JoystickID instance = SDL_JoystickGetDeviceInstanceID(index);
    auto ui = open("1.2");
    // SDL counts the starts of a subsystem, so this gives back only the test's own reference and
    // leaves the window's in place.
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    ASSERT_EQ(ui->controllers.size(), 1u);
    deliver(*ui);
    EXPECT_EQ(ui->controllers.size(), 1u) << "the announcement of a controller already open opens it again";

    const int second = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX,
                                                 SDL_CONTROLLER_BUTTON_MAX, 0);
    ASSERT_GE(second, 0) << SDL_GetError();
    deliver(*ui);
    EXPECT_EQ(ui->controllers.size(), 2u) << "one plugged in later is opened";

    ASSERT_EQ(SDL_JoystickDetachVirtual(index), 0) << SDL_GetError();
    deliver(*ui);
    ASSERT_EQ(ui->controllers.size(), 1u) << "an unplugged controller is closed and forgotten";
    // The controller left must be the second one, which shows that the right entry was removed and
    // not just any.
    EXPECT_NE(SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(ui->controllers[0])), instance);
    EXPECT_EQ(SDL_GameControllerFromInstanceID(instance), nullptr) << "SDL still holds it open";

    // While the in-window browser is shown, too.
    ASSERT_EQ(SDL_JoystickDetachVirtual(0), 0) << SDL_GetError();
    // Queues the removal ahead of the Escape pushed next. The other way round, the browser could
    // end on the Escape without having read the removal.
    SDL_PumpEvents();
    push({keyDown(SDLK_ESCAPE)});
    ui->browseFallback(temp.path());
    EXPECT_TRUE(ui->controllers.empty());
}

// SDL hands over the text of a drop event to whoever reads it, so rawEvent has to free it even in
// modes that have no use for it.
TEST_F(WindowTest, DroppedTextAndFilesAreFreedInEveryMode) {
    auto ui = open("1.2");
    for (UI::Mode mode : {UI::Mode::Launcher, UI::Mode::Chooser, UI::Mode::Progress, UI::Mode::Dialog}) {
        ui->mode = mode;
        for (Uint32 type : {SDL_DROPTEXT, SDL_DROPFILE}) {
            // Counted before the copy is made, so an equal count afterwards means the copy was
            // freed and nothing else was kept.
            const int allocated = SDL_GetNumAllocations();
            SDL_Event e{};
            e.type = type;
            // Copied with SDL's own allocator, so that the copy shows up in SDL's count and may be
            // released with SDL_free.
            e.drop.file = SDL_strdup((temp / "Games").c_str());
            ui->rawEvent(e);
            EXPECT_EQ(SDL_GetNumAllocations(), allocated)
                << (type == SDL_DROPTEXT ? "dropped text" : "dropped file") << " in mode " << static_cast<int>(mode);
        }
    }
}

}  // namespace bwd::testing
