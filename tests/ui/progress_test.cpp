// The progress display: its texts and layouts, its repaint limit, and cancellation.

#include "window_fixture.hpp"

namespace bwd::testing {
namespace {

const std::string cancelled = "Update cancelled. Your current game is ready to play.";

void drain() {
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
    }
}

// Whether any pixel of r is darker than the panel's text would leave it.
bool hasInk(const Frame& frame, SDL_Rect r) {
    for (int y = r.y; y < r.y + r.h; ++y)
        for (int x = r.x; x < r.x + r.w; ++x)
            if (frame.at(x, y).r < 150) return true;
    return false;
}

}  // namespace

TEST_F(WindowTest, ProgressRewritesKnownStatusTexts) {
    auto ui = open("1.2");
    struct Case {
        bool bootstrap;
        std::string text, shown;
    };
    const Case cases[] = {
        {false, "Preparing 12 files", "Installing changed files..."},
        {true, "Preparing 12 files", "Installing game files..."},
        {false, "Verifying 3 files", "Verifying installation..."},
        {false, "Checking release", "Checking game files..."},
        {false, "Contacting the update service", "Contacting the update service"},
        {false, "Preparing", "Preparing"},
    };
    for (const Case& c : cases) {
        ui->bootstrap = c.bootstrap;
        ui->progress(c.text);
        EXPECT_EQ(ui->message, c.shown) << c.text;
        EXPECT_TRUE(ui->progressMode);
        EXPECT_EQ(ui->focus, c.bootstrap ? 0 : 1);
        EXPECT_TRUE(ui->enabled(ui->focus));
    }
}

TEST_F(WindowTest, DownloadLayoutKeepsTheTotalStillWhileTheAmountChanges) {
    auto ui = open("1.2");
    ui->progress("Downloading 12.5 MiB / 300.0 MiB (287.5 MiB remaining)");
    const Frame first = capture(*ui);
    first.save("progress-download");
    const SDL_Rect area{12, 600, 616, 42};
    // Between the numbers and "Esc to cancel" the layout leaves a gap.
    EXPECT_FALSE(hasInk(first, {area.x + area.w - 152, area.y + 6, 12, area.h - 12})) << "gap before Esc to cancel";
    EXPECT_TRUE(hasInk(first, {area.x + area.w - 138, area.y + 8, 126, area.h - 16})) << "Esc to cancel";
    EXPECT_TRUE(hasInk(first, {24, area.y, 100, area.h})) << "Downloading";
    ui->progress("Downloading <0.1 MiB / 300.0 MiB (299.9 MiB remaining)");
    ui->draw(false);
    const Frame small = capture(*ui);
    ui->progress("Downloading 287.5 MiB / 300.0 MiB (12.5 MiB remaining)");
    const Frame later = capture(*ui);

    // The total and the unit sit right of the field for the downloaded amount: they
    // must not move by a pixel when the amount changes.
    int cell = 0;
    for (char d = '0'; d <= '9'; ++d) {
        int w = 0, h = 0;
        TTF_SizeUTF8(ui->font20, std::string(1, d).c_str(), &w, &h);
        cell = std::max(cell, w);
    }
    auto width = [&](const char* text) {
        int w = 0, h = 0;
        TTF_SizeUTF8(ui->font20, text, &w, &h);
        return w;
    };
    const double total = 3 * cell + width(".");
    const double field = std::max(width("<") + cell + width(".") + cell + 0.0, total);
    const double natural = field + width("Downloading ") + width(" / ") + width(" MiB") + total;
    const double available = area.w - 166;
    const double scale = std::min(available / natural, 0.5);
    const int start = static_cast<int>(std::round(area.x + 12 + (available - natural * scale) / 2));
    const int fieldEnd = start + static_cast<int>(std::ceil((width("Downloading ") + field) * scale)) + 1;
    int differing = 0, differingRight = 0;
    for (int y = area.y; y < area.y + area.h; ++y)
        for (int x = area.x; x < area.x + area.w; ++x) {
            const bool same = sameColour(first.at(x, y), later.at(x, y)) && sameColour(first.at(x, y), small.at(x, y));
            if (same) continue;
            ++differing;
            if (x >= fieldEnd) ++differingRight;
        }
    EXPECT_GT(differing, 0) << "the amount changed";
    EXPECT_EQ(differingRight, 0) << "the total moved";
}

TEST_F(WindowTest, OtherTextsUseTheBusyLayout) {
    auto ui = open("1.2");
    const SDL_Rect area{12, 600, 616, 42};
    const SDL_Rect gap{area.x + area.w - 152, area.y + 6, 12, area.h - 12};
    ui->progress("Downloading 12.5 MiB / 300.0 MiB (287.5 MiB remaining) now");
    Frame frame = capture(*ui);
    EXPECT_TRUE(hasInk(frame, gap)) << "an appended text does not match the download layout";
    ui->progress("Preparing files");
    frame = capture(*ui);
    frame.save("progress-busy");
    EXPECT_TRUE(hasInk(frame, {area.x + 150, area.y, 320, area.h}));
    ui->bootstrap = true;
    ui->progress("Contacting the update service");
    frame = capture(*ui);
    frame.save("progress-install");
    EXPECT_TRUE(hasInk(frame, {12, 518, 616, 42})) << "the first button shows the progress in the install look";
}

TEST_F(WindowTest, EscapeMakesTheNextProgressCallThrowUntilTheMenuReturns) {
    auto ui = open("1.2");
    ui->progress("Downloading 1.0 MiB / 2.0 MiB (1.0 MiB remaining)");
    struct Case {
        std::string name;
        std::vector<SDL_Event> input;
        bool cancels;
    };
    const Case cases[] = {
        {"Escape", {keyDown(SDLK_ESCAPE)}, true},
        {"controller B", {controllerButton(SDL_CONTROLLER_BUTTON_B)}, true},
        {"close request", {quitEvent()}, true},
        {"click on the progress button", {mouseButton(true, 320, 621), mouseButton(false, 320, 621)}, true},
        {"Return on the progress button", {keyDown(SDLK_RETURN)}, true},
        {"click on another button", {mouseButton(true, 320, 671), mouseButton(false, 320, 671)}, false},
        {"focus keys", {keyDown(SDLK_DOWN), keyDown(SDLK_UP)}, false},
    };
    for (const Case& c : cases) {
        ui->paintLauncher();
        drain();
        ui->progress("Checking files");
        push(c.input);
        if (c.cancels) {
            try {
                ui->progress("Checking files");
                ADD_FAILURE() << c.name << ": not cancelled";
            } catch (const std::runtime_error& error) {
                EXPECT_EQ(error.what(), cancelled) << c.name;
            }
            EXPECT_THROW(ui->progress("Checking files"), std::runtime_error) << c.name << ": stays cancelled";
        } else {
            EXPECT_NO_THROW(ui->progress("Checking files")) << c.name;
            EXPECT_FALSE(ui->cancelRequested) << c.name;
        }
    }
    ui->paintLauncher();
    EXPECT_NO_THROW(ui->progress("Checking files"));
}

TEST_F(WindowTest, TheRestOfTheGestureThatStartedAnOperationDoesNotCancelIt) {
    auto ui = open("1.2");
    auto click = [](int y, int clicks) {
        return std::vector<SDL_Event>{mouseButton(true, 320, y, clicks), mouseButton(false, 320, y, clicks)};
    };
    auto join = [](std::vector<std::vector<SDL_Event>> parts) {
        std::vector<SDL_Event> all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    const SDL_Event heldReturn = keyDown(SDLK_RETURN, KMOD_NONE, true);
    struct Case {
        std::string name;
        bool bootstrap;
        std::vector<SDL_Event> beforeDisplay;  // queued before the menu returns
        std::vector<SDL_Event> afterDisplay;   // arriving once the display is shown
        int menuResult;
    };
    const Case cases[] = {
        {"double click on Update, both clicks queued", false, join({click(621, 1), click(621, 2)}), {}, 2},
        {"double click on Update, second click after the display", false, click(621, 1), click(621, 2), 2},
        {"triple click on Update", false, click(621, 1), join({click(621, 2), click(621, 3)}), 2},
        {"double click on Download and Install", true, join({click(539, 1), click(539, 2)}), {}, 1},
        {"double click on Download and Install, second click after", true, click(539, 1), click(539, 2), 1},
        {"held Return, repeats queued", false, {keyDown(SDLK_DOWN), keyDown(SDLK_RETURN), heldReturn, heldReturn}, {}, 2},
        {"held Return, repeats after the display", false, {keyDown(SDLK_DOWN), keyDown(SDLK_RETURN)},
         {heldReturn, heldReturn}, 2},
        {"held Space in the install look", true, {keyDown(SDLK_SPACE)}, {keyDown(SDLK_SPACE, KMOD_NONE, true)}, 1},
        {"a second Return pressed before the display", false, {keyDown(SDLK_DOWN), keyDown(SDLK_RETURN), keyDown(SDLK_RETURN)},
         {}, 2},
    };
    for (const Case& c : cases) {
        ui->bootstrap = c.bootstrap;
        ui->installedVersion = c.bootstrap ? "" : "1.2";
        ui->locationText = c.bootstrap ? temp.path().string() : "";  // a usable place to install
        drain();
        push(c.beforeDisplay);
        ASSERT_EQ(ui->menu(), c.menuResult) << c.name;
        EXPECT_NO_THROW(ui->progress("Checking files")) << c.name;
        push(c.afterDisplay);
        EXPECT_NO_THROW(ui->progress("Checking files")) << c.name;
        EXPECT_FALSE(ui->cancelRequested) << c.name;

        // A deliberate click on the progress button still cancels.
        push(click(c.bootstrap ? 539 : 621, 1));
        EXPECT_THROW(ui->progress("Checking files"), std::runtime_error) << c.name << ": a fresh click cancels";
    }
    ui->bootstrap = false;
    drain();
    push(click(621, 1));
    ASSERT_EQ(ui->menu(), 2);
    ui->progress("Checking files");
    push({keyDown(SDLK_ESCAPE)});
    EXPECT_THROW(ui->progress("Checking files"), std::runtime_error) << "Escape still cancels";
}

TEST_F(WindowTest, ProgressPaintsAtMostOncePerHundredMilliseconds) {
    auto ui = open("1.2");
    ui->progress("First");
    const Uint32 painted = ui->lastProgressDraw;
    ui->progress("Second");
    if (SDL_GetTicks() - painted < 90) {
        EXPECT_EQ(ui->lastProgressDraw, painted) << "the second text waits";
    }
    EXPECT_EQ(ui->message, "Second") << "but is kept";
    SDL_Delay(110);
    ui->progress("Third");
    EXPECT_NE(ui->lastProgressDraw, painted);
    // Entering progress mode paints at once, however recently the last report was
    // painted: a report 50 ms after a painted one would otherwise wait.
    ui->paintLauncher();
    if (SDL_GetTicks() < 50) SDL_Delay(50);
    const Uint32 recent = SDL_GetTicks() - 50;
    ui->lastProgressDraw = recent;
    ui->progress("Fourth");
    EXPECT_NE(ui->lastProgressDraw, recent) << "the first report after the launcher look paints a frame";
}

}  // namespace bwd::testing
