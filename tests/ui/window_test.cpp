// Construction, the painting of every mode in both looks, and the enabling rules.
// Frames are probed where the layout fixes colours, and kept as screenshots.

#include <nlohmann/json.hpp>

#include <functional>

#include "window_fixture.hpp"

namespace bwd::testing {
namespace fs = std::filesystem;
namespace {

// Reference colours for the pixel probes: light and dark form the bevels, face fills buttons,
// panel fills dialogs, and the badge pair are the outer and inner squares of the update badge.
constexpr SDL_Color face{192, 192, 192, 255}, panel{232, 232, 232, 255}, light{255, 255, 255, 255},
    dark{64, 64, 64, 255}, focusFrame{0, 84, 166, 255}, badgeOuter{128, 0, 0, 255}, badgeInner{230, 32, 32, 255};

// EXPECT rather than ASSERT, so a wrong pixel is reported with its position and the test goes on
// to its other probes.
void expectColour(const Frame& frame, int x, int y, SDL_Color expected, const std::string& what) {
    EXPECT_TRUE(sameColour(frame.at(x, y), expected))
        << what << " at (" << x << ", " << y << "): " << describe(frame.at(x, y)) << " instead of " << describe(expected);
}

// A raised (or sunken) frame around r: both light edges and both dark edges.
void expectBevel(const Frame& frame, SDL_Rect r, bool sunken, const std::string& what) {
    // Light falls from the top left, so a sunken frame is a raised one with its two colours
    // swapped.
    const SDL_Color topLeft = sunken ? dark : light, bottomRight = sunken ? light : dark;
    // Top and bottom are probed on the outermost row, left and right one pixel further in, so the
    // sides must be at least two pixels thick. For {8, 596, 624, 50} the probes are (320, 596),
    // (9, 621), (320, 645) and (630, 621).
    expectColour(frame, r.x + r.w / 2, r.y, topLeft, what + " top edge");
    expectColour(frame, r.x + 1, r.y + r.h / 2, topLeft, what + " inner left edge");
    expectColour(frame, r.x + r.w / 2, r.y + r.h - 1, bottomRight, what + " bottom edge");
    expectColour(frame, r.x + r.w - 2, r.y + r.h / 2, bottomRight, what + " inner right edge");
}

// Whether any pixel in r lies within tolerance of colour.
bool contains(const Frame& frame, SDL_Rect r, SDL_Color colour, int tolerance = 0) {
    // The right and bottom bounds are exclusive, so {300, 617, 330, 1} reads just row 617, and an
    // empty r finds nothing.
    for (int y = r.y; y < r.y + r.h; ++y)
        for (int x = r.x; x < r.x + r.w; ++x) {
            const SDL_Color c = frame.at(x, y);
            // Each channel is compared on its own and alpha is ignored. Black with tolerance 40
            // therefore accepts any pixel whose three channels are 40 or less, which allows for
            // the smoothed edges of letters.
            if (std::abs(c.r - colour.r) <= tolerance && std::abs(c.g - colour.g) <= tolerance &&
                std::abs(c.b - colour.b) <= tolerance)
                return true;
        }
    return false;
}

}  // namespace

// Probes the look of an installed game by exact coordinates, so a change to the layout has to be
// carried over into these numbers.
TEST_F(WindowTest, PlayLookPaintsTheTallPlayButtonWithFocusFrameAndFooter) {
    auto ui = open("1.2");
    ui->paintLauncher();
    const Frame frame = capture(*ui);
    frame.save("launcher-play");
    EXPECT_EQ(ui->labels[0], "Play Brinewood Remastered");
    expectColour(frame, 1, 1, light, "window bevel");
    // The canvas is 640 pixels wide, so x = 639 is its last column; the artwork frame below leaves
    // 6 pixels on either side, 6 + 628 + 6.
    expectColour(frame, 639, 300, dark, "window bevel right");
    expectBevel(frame, ui->closeRect, false, "close button");
    expectBevel(frame, {6, 38, 628, 472}, true, "artwork frame");
    // The three buttons stack without gaps: 514 + 82 = 596, 596 + 50 = 646, and the last one ends
    // at 696.
    const SDL_Rect play{8, 514, 624, 82}, update{8, 596, 624, 50}, discord{8, 646, 624, 50};
    for (auto [r, name] : {std::pair{play, "play"}, {update, "update"}, {discord, "discord"}}) expectBevel(frame, r, false, name);
    expectColour(frame, 30, 530, face, "play button face");
    // The focus frame: three pixels wide just inside the bevel, all the way round.
    expectColour(frame, 11, 560, focusFrame, "focus frame left");
    // Counting from the button's left edge at x = 8: bevel in columns 8 and 9, face in 10, focus
    // frame in 11 to 13, face again from 14.
    expectColour(frame, 13, 560, focusFrame, "focus frame left, third pixel");
    expectColour(frame, 14, 560, face, "inside the focus frame");
    expectColour(frame, 10, 560, face, "between bevel and focus frame");
    // The same count downwards from y = 514 puts the frame's first row at 514 + 3 = 517.
    expectColour(frame, 300, 517, focusFrame, "focus frame top");
    // Mirrored on the right: the button's last column is 631, so the frame's outer column is 631 -
    // 3 = 628.
    expectColour(frame, 628, 560, focusFrame, "focus frame right");
    // The last row is 514 + 82 - 1 = 595, which puts the frame's outer row at 592.
    expectColour(frame, 300, 592, focusFrame, "focus frame bottom");
    expectColour(frame, 11, 620, face, "no focus on the second button");
    EXPECT_EQ(ui->footerText(), "Installed version: 1.2  -  macOS");
    // Where the letters fall depends on the font, so the test looks for dark pixels anywhere in
    // the footer strip instead of at one point.
    EXPECT_TRUE(contains(frame, {8, 728, 624, 24}, {0, 0, 0, 255}, 40)) << "footer text";
}

// Checks the look shown before a game is installed, in which the first button is 14 pixels taller
// than the other two.
TEST_F(WindowTest, InstallLookMakesEveryButtonFiftyPixelsHigh) {
    auto ui = open();
    ui->setBootstrap(true);
    // Set before painting, because the test never calls validateLocation itself and yet expects a
    // finished verdict below.
    ui->locationText = temp.path().string();
    ui->paintLauncher();
    const Frame frame = capture(*ui);
    frame.save("launcher-install");
    EXPECT_EQ(ui->labels[0], "Download and Install");
    EXPECT_TRUE(ui->locationValid) << ui->locationMessage;
    EXPECT_EQ(ui->locationMessage, "The game will install beside this launcher.");
    // The first button holds the two lines of a note inside its focus frame.
    for (int i = 0; i < 3; ++i) {
        const SDL_Rect r = ui->bottomButton(i);
        // The extra 14 pixels of the first button push the others down: the tops are 514, 578 and
        // 628, and each button starts where the one above ends.
        EXPECT_EQ(r.y, 514 + 50 * i + (i > 0 ? 14 : 0));
        EXPECT_EQ(r.h, i == 0 ? 64 : 50);
        expectBevel(frame, r, false, "button " + std::to_string(i));
    }
    EXPECT_EQ(ui->footerText(), "Game not installed  -  macOS");
    EXPECT_FALSE(ui->enabled(1)) << "updating needs an installed game";
}

// With a location that fails validation, installing and updating are both disabled, and the focus
// has to land on the one bottom button that still works.
TEST_F(WindowTest, InstallLookWithAnUnusableLocationShowsTheNoteAndFocusesTheThirdButton) {
    auto ui = open();
    ui->setBootstrap(true);
    ui->locationText = (temp / "missing").string();
    ui->paintLauncher();
    const Frame frame = capture(*ui);
    frame.save("launcher-install-unusable");
    EXPECT_FALSE(ui->enabled(0));
    EXPECT_FALSE(ui->enabled(1));
    EXPECT_TRUE(ui->enabled(2));
    EXPECT_EQ(ui->focus, 2);
    // The third button starts at y = 628, so this is about half way down its left side, in the
    // middle column of the three-pixel frame.
    expectColour(frame, 12, 654, focusFrame, "focus frame on the third button");
    // The same column in the first button, 6 pixels below its top, shows plain face because the
    // focus is elsewhere.
    expectColour(frame, 12, 520, face, "the note's face fill");
    EXPECT_TRUE(contains(frame, {20, 523, 600, 23}, {0, 0, 0, 255}, 40)) << "first note line";
    // The tolerance is wider than for the first line, so lighter strokes still count as text.
    EXPECT_TRUE(contains(frame, {20, 550, 600, 19}, {0, 0, 0, 255}, 60)) << "second note line";
}

// A note in the focused first button: its two lines stay between the rings of the
// focus frame (the layout is the canvas's, whatever size the window is scaled to).
TEST_F(WindowTest, TheFocusFrameNeverCrossesTheInstallNote) {
    auto ui = open();
    ui->setBootstrap(true);
    // Both lines are set by hand, so the note has its two lines without an installation being run
    // and cancelled.
    ui->statusLine = "Installation cancelled";
    ui->statusDetail = "Choose Download and Install to resume in the same location.";
    ui->paintLauncher();
    // The row probes below mean something only if the focus frame is on this button, so the test
    // stops here otherwise.
    ASSERT_EQ(ui->focus, 0);
    const Frame frame = capture(*ui);
    frame.save("launcher-install-note-focused");
    // With y = 514 and a height of 64, the probed rows are 517 to 519 and 572 to 574. Each probe
    // starts and ends 12 pixels inside the button, clear of the frame's vertical sides.
    const SDL_Rect button = ui->bottomButton(0);
    // The rings' rows hold the frame's colour only: no letter reaches into them.
    for (const int row : {button.y + 3, button.y + 4, button.y + 5, button.y + button.h - 6, button.y + button.h - 5,
                          button.y + button.h - 4})
        EXPECT_FALSE(contains(frame, {button.x + 12, row, button.w - 24, 1}, {0, 0, 0, 255}, 60)) << "row " << row;
    // Rows 520 to 571, between the rings, must hold text; without this check the loop above would
    // also pass if no note were drawn.
    EXPECT_TRUE(contains(frame, {20, button.y + 6, 600, button.h - 12}, {0, 0, 0, 255}, 60)) << "the note is there";
}

TEST_F(WindowTest, UpdateBadgeFollowsTheUpdateLabelWhateverTheStatusSays) {
    auto ui = open("1.2");
    ui->updateAvailable = true;
    ui->paintLauncher();
    Frame frame = capture(*ui);
    frame.save("launcher-update-badge");
    // A single row, 596 + 21 = 617, pins the badge's height on the button, while the wide x range
    // leaves room for the label's length.
    const SDL_Rect badgeRow{300, 617, 330, 1};
    EXPECT_TRUE(contains(frame, badgeRow, badgeOuter)) << "outer square on row y + 21";
    // The badge is probed with zero tolerance, so its exact colours must appear.
    EXPECT_TRUE(contains(frame, {300, 618, 330, 6}, badgeInner)) << "inner square";

    ui->statusLine = "Updates need a writable folder";
    ui->statusDetail = "Your installed game is ready to play.";
    // Only members change between the captures, without another paintLauncher, so each frame has
    // to follow the current values.
    frame = capture(*ui);
    EXPECT_TRUE(contains(frame, badgeRow, badgeOuter)) << "a read-only game's warning keeps the badge";
    ui->statusLine.clear();
    ui->statusDetail.clear();
    ui->updateAvailable = false;
    frame = capture(*ui);
    // The search covers rows 610 to 629, more than the single row above, so a badge left a few
    // pixels off would also be found.
    EXPECT_FALSE(contains(frame, {300, 610, 330, 20}, badgeOuter));
}

// Presses the button by setting its index, without a mouse event; index 1 is the update button,
// and its neighbour must stay raised.
TEST_F(WindowTest, PressedButtonLooksPushedIn) {
    auto ui = open("1.2");
    ui->paintLauncher();
    ui->pressed = 1;
    const Frame frame = capture(*ui);
    frame.save("launcher-pressed");
    expectBevel(frame, {8, 596, 624, 50}, true, "pressed update button");
    expectBevel(frame, {8, 646, 624, 50}, false, "other button");
}

TEST_F(WindowTest, StatusLineOfThePlayLookIsDrawnAboveTheFooter) {
    auto ui = open("1.2");
    // The play look has no note in its first button, so the status text is looked for in
    // statusRect instead.
    ui->statusLine = "Your game is up to date.";
    ui->paintLauncher();
    const Frame frame = capture(*ui);
    EXPECT_TRUE(contains(frame, ui->statusRect, {0, 0, 0, 255}, 40));
}

// Fills in the members of a dialog by hand and captures it, so no answer is awaited. Items 6 and 7
// are the accept and decline buttons.
TEST_F(WindowTest, DialogsPaintTheirPanelButtonsAndFocusFrame) {
    auto ui = open("1.2");
    ui->paintLauncher();
    ui->mode = UI::Mode::Dialog;
    ui->singleButton = false;
    // The focus starts on the second button, so a frame drawn on the first one regardless would be
    // noticed.
    ui->focus = 7;
    ui->dialogTitle = "Update Brinewood Remastered";
    ui->message = "Download 1.3 (120.0 MiB)?";
    ui->acceptLabel = "Update";
    ui->declineLabel = "Not Now";
    Frame frame = capture(*ui);
    frame.save("dialog-question");
    expectBevel(frame, {24, 70, 592, 410}, false, "dialog panel");
    expectColour(frame, 600, 420, panel, "dialog panel face");
    expectBevel(frame, {40, 434, 270, 36}, false, "first button");
    // The buttons span 40 to 309 and 330 to 599, leaving 20 pixels between them.
    expectBevel(frame, {330, 434, 270, 36}, false, "second button");
    expectColour(frame, 400, 437, focusFrame, "focus frame on the second button");
    // The button's last column is 599, and three pixels in from it is the frame's outer column,
    // 596.
    expectColour(frame, 596, 450, focusFrame, "focus frame's right side");
    expectColour(frame, 100, 437, face, "no focus frame on the first button");
    // The launcher's own items are out of use while a dialog is up.
    EXPECT_FALSE(ui->enabled(0));
    EXPECT_TRUE(ui->enabled(6));
    EXPECT_TRUE(ui->enabled(7));

    ui->singleButton = true;
    ui->focus = 6;
    ui->acceptLabel = "Back";
    frame = capture(*ui);
    frame.save("dialog-notice");
    // One button takes the place of the pair, centred on the canvas: 180 + 280 + 180 = 640.
    expectBevel(frame, {180, 434, 280, 36}, false, "single button");
    expectColour(frame, 300, 466, focusFrame, "focus frame on Back");
    // A notice has no second answer, so item 7 must not be reachable either.
    EXPECT_FALSE(ui->enabled(7));
}

// Captures the window without calling paintLauncher, which is why the labels are filled in by
// hand.
TEST_F(WindowTest, PlainModeShowsTitleAndMessageOnAPanel) {
    auto ui = open("1.2");
    ui->labels = {"Play Brinewood Remastered", "Update the Game", "Discuss and report bugs on Discord"};
    ui->dialogTitle = "Brinewood Remastered";
    ui->message = "Checking for updates...";
    const Frame frame = capture(*ui);
    frame.save("plain");
    // This point lies inside the artwork frame of the launcher looks, so panel colour here shows
    // that no artwork was painted.
    expectColour(frame, 620, 500, panel, "panel instead of artwork");
    EXPECT_TRUE(contains(frame, {30, 65, 576, 40}, {0, 0, 0, 255}, 40)) << "title";
    EXPECT_TRUE(contains(frame, {30, 121, 576, 40}, {0, 0, 0, 255}, 40)) << "message";
    EXPECT_TRUE(ui->enabled(0));
    EXPECT_TRUE(ui->enabled(2));
    // There are three labels, so item 3 is one past the last button.
    EXPECT_FALSE(ui->enabled(3));
}

TEST_F(WindowTest, ChooserPaintsTheVerdictInItsColour) {
    auto ui = open("1.2");
    ui->mode = UI::Mode::Chooser;
    ui->chooseForInstall = true;
    ui->labels = {"Download and Install", "Update the Game", "Discuss and report bugs on Discord"};
    ui->locationText = temp.path().string();
    // The mode is set directly, so the verdict has to be worked out by an explicit call before the
    // frame is captured.
    ui->validateLocation();
    // The colour probes depend on a valid verdict, so the test stops here if the temporary folder
    // is refused.
    ASSERT_TRUE(ui->locationValid) << ui->locationMessage;
    ui->focus = 6;
    Frame frame = capture(*ui);
    frame.save("chooser-install");
    expectBevel(frame, {24, 174, 592, 230}, false, "chooser panel");
    expectBevel(frame, ui->fieldRect, true, "location field");
    expectBevel(frame, ui->browseRect, false, "browse button");
    expectColour(frame, 100, 341, focusFrame, "focus frame on the first button");
    EXPECT_TRUE(contains(frame, {40, 290, 560, 24}, {26, 83, 35, 255}, 12)) << "green verdict";

    ui->chooseForInstall = false;
    ui->locationText = (temp / "nowhere").string();
    ui->validateLocation();
    // Item 5 is the location field; with text input on and everything selected, it shows the
    // selection background probed at the end.
    ui->focus = 5;
    ui->textInput = ui->selectAll = true;
    frame = capture(*ui);
    frame.save("chooser-locate");
    // A wider tolerance makes this negative check stricter. Grey text still passes, as its red of
    // 64 is 38 away from the green's 26.
    EXPECT_FALSE(contains(frame, {40, 290, 560, 24}, {26, 83, 35, 255}, 30)) << "no green when not valid";
    EXPECT_TRUE(contains(frame, {40, 290, 560, 24}, {64, 64, 64, 255}, 12)) << "grey verdict";
    expectColour(frame, 50, 256, {194, 213, 232, 255}, "selected field text background");
}

// Damages one resource at a time and checks the error the constructor throws, then opens a window
// with intact resources.
TEST_F(WindowTest, ConstructionReportsMissingOrDamagedResources) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> damage;
        std::string message;  // empty: only the JSON reader's own error
    };
    // The three font cases share this text, so a damaged font is reported just like a missing one.
    const std::string fonts = "Extract the complete launcher package; its fonts are missing.";
    const Case cases[] = {
        {"game font missing", [](const fs::path& d) { fs::remove(d / "game.ttf"); }, fonts},
        {"game font damaged", [](const fs::path& d) { writeFile(d / "game.ttf", "not a font"); }, fonts},
        {"close font missing", [](const fs::path& d) { fs::remove(d / "close.ttf"); }, fonts},
        {"icon missing", [](const fs::path& d) { fs::remove(d / "icon.bmp"); }, "The launcher app icon is missing."},
        {"artwork missing", [](const fs::path& d) { fs::remove(d / "launcher.bmp"); }, "The launcher artwork is missing."},
        {"description malformed", [](const fs::path& d) { writeFile(d / "launcher.json", "{\"source_rect\": [0, 0,"); }, ""},
        {"description without source_rect", [](const fs::path& d) { writeFile(d / "launcher.json", "{}"); }, ""},
        {"source_rect too short", [](const fs::path& d) { writeFile(d / "launcher.json", "{\"source_rect\": [0, 0, 10]}"); }, ""},
        {"source_rect of texts", [](const fs::path& d) { writeFile(d / "launcher.json", "{\"source_rect\": [\"0\", 0, 1, 1]}"); }, ""},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case keeps one case's damage out of the next.
        const fs::path resources = copyResources();
        c.damage(resources);
        try {
            // Construction has to throw; reaching the next line is itself the failure.
            UI ui("", resources);
            ADD_FAILURE() << c.name << ": the window opened";
        } catch (const nlohmann::json::exception& error) {
            // The JSON library's exceptions do not derive from std::runtime_error, so the two
            // handlers never compete. Landing here is right only for the cases with an empty
            // message.
            EXPECT_TRUE(c.message.empty()) << c.name << ": " << error.what();
        } catch (const std::runtime_error& error) {
            // A malformed description that ended up here would fail, since its expected message is
            // empty.
            EXPECT_EQ(error.what(), c.message) << c.name;
        }
        fs::remove_all(resources);
    }
    // Kept out of the table because only the exception's type is checked here, not its text.
    const fs::path resources = copyResources();
    fs::remove(resources / "launcher.json");
    EXPECT_THROW(UI("", resources), std::runtime_error) << "description missing";
    WindowUnderTest again("", resourceDirectory());  // every failure released SDL for the next window
    EXPECT_NE(again.window, nullptr);
}

TEST_F(WindowTest, SourceRectOfTheDescriptionSelectsTheShownArtwork) {
    auto ui = open();
    EXPECT_EQ(ui->sourceRect.x, 0);
    // 1248 by 936 is twice 624 by 468, the artwork frame of 628 by 472 less two pixels on each
    // side.
    EXPECT_EQ(ui->sourceRect.w, 1248);
    EXPECT_EQ(ui->sourceRect.h, 936);
}

// Calls the hit test directly with the arguments SDL would pass, so no mouse is needed.
TEST_F(WindowTest, HitTestDragsByTheTitleBarButNotByTheCloseButton) {
    auto ui = open();
    struct Case {
        int x, y;
        SDL_HitTestResult result;
    };
    // The points bracket the title bar: y = 5 drags and y = 4 does not, y = 35 is below it, and x
    // = 610 falls on the close button while x = 601 is still left of it.
    for (const Case& c : {Case{100, 20, SDL_HITTEST_DRAGGABLE}, Case{601, 5, SDL_HITTEST_DRAGGABLE},
                          Case{610, 20, SDL_HITTEST_NORMAL}, Case{100, 4, SDL_HITTEST_NORMAL},
                          Case{100, 35, SDL_HITTEST_NORMAL}, Case{300, 600, SDL_HITTEST_NORMAL}}) {
        const SDL_Point point{c.x, c.y};
        EXPECT_EQ(WindowUnderTest::hitTest(ui->window, &point, ui.get()), c.result) << c.x << "," << c.y;
    }
}

TEST_F(WindowTest, EnablingRulesOfTheLauncherLooks) {
    auto ui = open("1.2");
    ui->paintLauncher();
    for (int item : {0, 1, 2}) EXPECT_TRUE(ui->enabled(item)) << "play look item " << item;
    // -1 stands for no item, and 3 to 7 belong to other modes, so none of them may react here.
    for (int item : {-1, 3, 4, 5, 6, 7}) EXPECT_FALSE(ui->enabled(item)) << "play look item " << item;
    ui->mode = UI::Mode::Progress;
    EXPECT_TRUE(ui->enabled(1));
    EXPECT_FALSE(ui->enabled(0));
    // In progress mode exactly one of the first two items is usable, and bootstrap decides which.
    // The flag is set directly, so nothing is repainted in between.
    ui->bootstrap = true;
    EXPECT_TRUE(ui->enabled(0));
    EXPECT_FALSE(ui->enabled(1));
}

}  // namespace bwd::testing
