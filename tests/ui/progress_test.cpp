// The progress display: its texts and layouts, its repaint limit, and cancellation.

#include "support/sdl_events.hpp"
#include "window_fixture.hpp"

namespace bwd::testing {
namespace {

// Feeds reports to the window's progress display and judges the outcome from three sides: the
// fields of the UI object, the pixels of captured frames, and the exception that cancellation
// raises. A report is either a text or a Progress value, and the value form can add a bar and the
// download layout. Input is queued first and takes effect in the next call of progress(), so the
// order of push() and progress() is part of what the tests check. Pixel positions follow the fixed
// layout, where the second button's row starts at y 600 and the install look uses the first button
// instead.
const std::string cancelled = "Update cancelled. Your current game is ready to play.";

// Whether any pixel of r is darker than the panel's text would leave it.
bool hasInk(const Frame& frame, SDL_Rect r) {
    // The far edges are exclusive, so an empty rectangle holds no ink. Judging by red alone means
    // that the bar's fill, whose red is 0, counts as ink just as dark letters do; a probe near the
    // bar has to stay clear of the filled part.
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
    // The number in the text plays no part in the match, but its presence does: "Preparing 12
    // files" is rewritten while a bare "Preparing" passes through as it is. The first two rows
    // differ in the bootstrap flag alone, which picks between "changed" and "game" files.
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
        EXPECT_EQ(ui->mode, UI::Mode::Progress);
        // The focus goes to the button that carries the progress, index 0 in the install look and
        // 1 otherwise, and that button must be enabled for Return to reach it.
        EXPECT_EQ(ui->focus, c.bootstrap ? 0 : 1);
        EXPECT_TRUE(ui->enabled(ui->focus));
    }
}

// Three frames share one total and differ in the amount: 12.5 MiB, 1000 bytes and 287.5 MiB. The
// test recomputes where the amount's field ends and then demands equal pixels from there to the
// end of the unit.
TEST_F(WindowTest, DownloadLayoutKeepsTheTotalStillWhileTheAmountChanges) {
    auto ui = open("1.2");
    const std::uint64_t mib = 1048576;
    ui->progress(downloading(12 * mib + mib / 2, 300 * mib));
    EXPECT_EQ(ui->message, "Downloading 12.5 MiB / 300.0 MiB (287.5 MiB remaining)");
    const Frame first = capture(*ui);
    first.save("progress-download");
    // The second button's row, x 12 to 627 and y 600 to 641. Its upper 22 pixels hold the text and
    // the rest holds the bar.
    const SDL_Rect area{12, 600, 616, 42};
    // Between the numbers and "Esc/B: cancel" the layout leaves a gap.
    EXPECT_FALSE(hasInk(first, {area.x + area.w - 148, area.y + 6, 8, area.h - 12})) << "gap before Esc/B: cancel";
    EXPECT_TRUE(hasInk(first, {area.x + area.w - 138, area.y + 8, 126, area.h - 16})) << "Esc/B: cancel";
    EXPECT_TRUE(hasInk(first, {24, area.y, 100, 22})) << "the amount";
    // 1000 bytes is far below a tenth of a MiB, the smallest step the text shows, so this covers
    // the shortest kind of amount, for which the field below reserves a "<".
    ui->progress(downloading(1000, 300 * mib));
    const Frame small = capture(*ui);
    ui->progress(downloading(287 * mib + mib / 2, 300 * mib));
    const Frame later = capture(*ui);

    // The total and the unit sit right of the field for the downloaded amount: they
    // must not move by a pixel when the amount changes.
    int cell = 0;
    // Digits may differ in width, so the widest one sets the cell that each digit is given.
    // Measuring the real digits instead would make the expected edge depend on the number shown.
    for (char d = '0'; d <= '9'; ++d) {
        int w = 0, h = 0;
        TTF_SizeUTF8(ui->detailFont, std::string(1, d).c_str(), &w, &h);
        cell = std::max(cell, w);
    }
    // Widths here are in the font's own full size; they become pixels of the window once
    // multiplied by the scale below.
    auto width = [&](const char* text) {
        int w = 0, h = 0;
        TTF_SizeUTF8(ui->detailFont, text, &w, &h);
        return w;
    };
    // "300.0": four digits in their cells and the point.
    const double total = 4 * cell + width(".");
    // Adding 0.0 turns the integer sum into a double, since std::max needs both arguments to have
    // the same type. The field is as wide as the total, or as the "<" form if that is wider, so an
    // amount up to the total fits.
    const double field = std::max(width("<") + cell + width(".") + cell + 0.0, total);
    // The row's scale makes room for the amount and the longest time left.
    const double row = field + width(" / ") + total + width(" MiB") +
                       width("about 88 minutes left") + 24.0;
    // The tightest of three limits wins: half size, a height of 22 pixels, and a width of 616 -
    // 168 = 448 pixels. A row measuring up to 896 at full size keeps 0.5; one of 1000 would shrink
    // to 0.448.
    const double scale = std::min({0.5, 22.0 / TTF_FontHeight(ui->detailFont), (area.w - 168) / row});
    // The text starts 12 pixels inside the row. Rounding up and adding one pixel leaves the
    // blended edge of the last digit on the amount's side, where changes are allowed.
    const int fieldEnd = area.x + 12 + static_cast<int>(std::ceil(field * scale)) + 1;
    const int unitEnd = fieldEnd + static_cast<int>(std::ceil((width(" / ") + total + width(" MiB")) * scale));
    int differing = 0, differingRight = 0;
    // Stops after the 22 text rows because the bar beneath grows with the amount and would differ
    // for a good reason.
    for (int y = area.y; y < area.y + 22; ++y)
        for (int x = area.x; x < unitEnd; ++x) {
            // A pixel counts once if either of the other frames departs from the first, so a shift
            // at the small or at the large amount is enough to show.
            const bool same = sameColour(first.at(x, y), later.at(x, y)) && sameColour(first.at(x, y), small.at(x, y));
            if (same) continue;
            ++differing;
            if (x >= fieldEnd) ++differingRight;
        }
    // Without this check, frames that never showed the amount would be identical and pass the next
    // line for nothing.
    EXPECT_GT(differing, 0) << "the amount changed";
    EXPECT_EQ(differingRight, 0) << "the total moved";
}

// The download row's letters are as large as the status line's (half the font's
// size, the most any small print takes), whatever the total, and so at 1024 x 600
// too, where the whole window is scaled alike.
TEST_F(WindowTest, TheDownloadRowIsAsLegibleAsTheStatusLine) {
    auto ui = open("1.2");
    const std::uint64_t mib = 1048576;
    const SDL_Rect area{12, 600, 616, 42};
    // The totals run from a few hundred bytes to 24 GiB, so that numbers of very different length
    // go through the same layout.
    for (const std::uint64_t total : {std::uint64_t{368}, 300 * mib, 999 * mib, 24576 * mib}) {
        ui->progress(downloading(total / 3, total));
        // The layout is computed from progressValue, which the value report just above has set; it
        // must not be dereferenced before such a report.
        EXPECT_DOUBLE_EQ(ui->downloadLayout(area, *ui->progressValue).scale, 0.5) << total;
    }
}

// The share of the bar in the lower row that is filled, from its pixels; none when
// the row holds no bar.
std::optional<double> barFilled(const Frame& frame) {
    const SDL_Color fillColour{0, 84, 166, 255};
    const SDL_Color emptyColour{244, 244, 244, 255};
    int filled = 0, empty = 0;
    // Inside the focus frame, which has the bar's colour.
    for (int x = 20; x < 620; ++x) {
        // One line of pixels at y 630 is enough: it lies below the text rows and crosses the bar.
        const SDL_Color c = frame.at(x, 630);
        // Pixels of neither colour are left out of both counts, so blended edges hardly shift the
        // share. 150 filled and 450 empty pixels give 0.25.
        if (sameColour(c, fillColour)) ++filled;
        else if (sameColour(c, emptyColour)) ++empty;
    }
    // Avoids dividing zero by zero and keeps "no bar" distinct from a bar that is there but still
    // empty, which gives 0.0.
    if (filled + empty == 0) return std::nullopt;
    return static_cast<double>(filled) / (filled + empty);
}

TEST_F(WindowTest, AStepThatKnowsItsTotalShowsItsBusyTextOverABar) {
    auto ui = open("1.2");
    struct Case {
        const char* name;
        bool bootstrap;
        Progress value;
        std::string shown;
        std::optional<double> filled;
    } cases[] = {
        {"checking a quarter", false, filesDone(30, 120, "Checking Brinewood.pak"), "Checking game files...", 0.25},
        {"placing, none yet", false, filesDone(0, 10, "Preparing BWDGame"), "Installing changed files...", 0.0},
        {"placing in the install look", true, filesDone(5, 10, "Preparing BWDGame"), "Installing game files...", 0.5},
        {"verifying, all done", false, filesDone(10, 10, "Verifying release.json"), "Verifying installation...", 1.0},
        {"a step without a total", false, filesDone(0, 0, "Checking release"), "Checking game files...",
         std::nullopt},
    };
    // One window serves the whole table, so each report must also replace the look and bar left by
    // the case before it.
    for (const Case& c : cases) {
        ui->bootstrap = c.bootstrap;
        ui->progress(c.value);
        EXPECT_EQ(ui->message, c.shown) << c.name;
        const Frame frame = capture(*ui);
        if (std::string(c.name) == "checking a quarter") frame.save("progress-busy-bar");
        // With a bar the text is confined to the upper 22 pixels, so the probe is cut to that
        // height; otherwise it covers the row's full 42.
        const SDL_Rect area{12, c.bootstrap ? 522 : 600, 616, 42};
        EXPECT_TRUE(hasInk(frame, {area.x + 150, area.y, 320, c.filled ? 22 : area.h})) << c.name << ": the text";
        if (c.bootstrap) continue;  // the bar probe reads the second button's row
        const std::optional<double> filled = barFilled(frame);
        // Has to end the test on a mismatch, because the comparison below dereferences the
        // measured share whenever one is expected.
        ASSERT_EQ(filled.has_value(), c.filled.has_value()) << c.name;
        if (c.filled) {
            // A hundredth of the 600 pixels probed allows for about six pixels of rounding and
            // edges.
            EXPECT_NEAR(*filled, *c.filled, 0.01) << c.name;
        }
    }
    ui->bootstrap = false;
    ui->progress("Checking for updates...");
    EXPECT_FALSE(barFilled(capture(*ui))) << "a text has no bar";
}

TEST_F(WindowTest, DownloadLayoutShowsTheBarThePercentageAndOnceKnownTheSpeedAndTimeLeft) {
    auto ui = open("1.2");
    const std::uint64_t mib = 1048576;
    const SDL_Rect area{12, 600, 616, 42};
    // Right of the amount, up to the gap before "Esc/B: cancel": the time left above,
    // the speed below.
    const SDL_Rect timeLeft{380, area.y + 3, 96, 18};
    // A quarter-full bar ends left of this probe; a fuller one would reach into it and be taken
    // for ink.
    const SDL_Rect speed{400, area.y + 23, 76, 17};
    ui->progress(downloading(75 * mib, 300 * mib));
    Frame frame = capture(*ui);
    frame.save("progress-download-start");
    ASSERT_TRUE(barFilled(frame));
    EXPECT_LT(*barFilled(frame), 0.26);
    EXPECT_GT(*barFilled(frame), 0.24);
    // A single report gives no stretch of time to work out a speed from, so both fields stay
    // blank.
    EXPECT_FALSE(hasInk(frame, timeLeft)) << "no time left before the speed is known";
    EXPECT_FALSE(hasInk(frame, speed)) << "no speed yet";

    // Two seconds at 4 MiB/s, as the display's own clock would have seen them.
    const double now = SDL_GetTicks64() / 1000.0;
    // Starts the rate afresh, so that the three samples below alone decide the speed.
    ui->downloadRate.reset();
    // 67, 71 and 75 MiB one second apart make 4 MiB/s. With 225 MiB to go that is about 56
    // seconds, hence the minute expected below.
    ui->downloadRate.sample(now - 2, 67 * mib);
    ui->downloadRate.sample(now - 1, 71 * mib);
    ui->downloadRate.sample(now, 75 * mib);
    // Capturing again without a new report shows that painting reads the rate itself.
    frame = capture(*ui);
    frame.save("progress-download-speed");
    EXPECT_TRUE(hasInk(frame, timeLeft)) << "about a minute left";
    EXPECT_TRUE(hasInk(frame, speed)) << "4.0 MiB/s";
}

TEST_F(WindowTest, TheCountdownOfALostConnectionShowsOverTheBarAndEscapeCancelsIt) {
    auto ui = open("1.2");
    const std::uint64_t mib = 1048576;
    ui->progress(reconnecting(150 * mib, 300 * mib, 10));
    EXPECT_EQ(ui->message, "Connection lost. Retrying in 10 s\u2026");
    const Frame ten = capture(*ui);
    ten.save("progress-countdown");
    ASSERT_TRUE(barFilled(ten));
    EXPECT_NEAR(*barFilled(ten), 0.5, 0.01) << "the bar keeps what is done";
    EXPECT_TRUE(hasInk(ten, {24, 600, 200, 22})) << "the countdown text";
    ui->progress(reconnecting(150 * mib, 300 * mib, 9));
    const Frame nine = capture(*ui);
    int differing = 0;
    // Amount and total are equal in both frames, so a difference within these text rows comes from
    // the seconds.
    for (int y = 600; y < 622; ++y)
        for (int x = 12; x < 480; ++x)
            if (!sameColour(ten.at(x, y), nine.at(x, y))) ++differing;
    EXPECT_GT(differing, 0) << "the seconds count down";

    // Escape waits in the queue until the next report, which must throw even though the connection
    // is still being retried.
    push({keyDown(SDLK_ESCAPE)});
    try {
        ui->progress(reconnecting(150 * mib, 300 * mib, 8));
        ADD_FAILURE() << "not cancelled";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(), cancelled);
    }
}

TEST_F(WindowTest, OtherTextsUseTheBusyLayout) {
    auto ui = open("1.2");
    const SDL_Rect area{12, 600, 616, 42};
    const SDL_Rect gap{area.x + area.w - 152, area.y + 6, 12, area.h - 12};
    // Spelled exactly as a real download value would be shown, so the kind of argument alone
    // decides the layout. Ink in the strip that the download layout keeps free proves that the
    // other one was used.
    ui->progress("Downloading 12.5 MiB / 300.0 MiB (287.5 MiB remaining)");
    Frame frame = capture(*ui);
    EXPECT_TRUE(hasInk(frame, gap)) << "a download text is a text: only a value gets the download layout";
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
    ui->progress(downloading(1048576, 2097152));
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
        // The order matters: the launcher look clears a cancellation left by the last case,
        // drain() removes its unread events, and the report then shows the display before the new
        // input arrives.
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
            // Cancellation is a lasting state, not a one-time event: with no further input the
            // second call throws too.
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
    // The clicks argument is SDL's count within a multiple click: 1 for a fresh click, 2 for the
    // second of a double click.
    auto click = [](int y, int clicks) {
        return std::vector<SDL_Event>{mouseButton(true, 320, y, clicks), mouseButton(false, 320, y, clicks)};
    };
    auto join = [](std::vector<std::vector<SDL_Event>> parts) {
        std::vector<SDL_Event> all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    // The last argument marks the event as a repeat of a key still held down, which separates it
    // from a new press.
    const SDL_Event heldReturn = keyDown(SDLK_RETURN, KMOD_NONE, true);
    struct Case {
        std::string name;
        bool bootstrap;
        std::vector<SDL_Event> beforeDisplay;  // queued before the menu returns
        std::vector<SDL_Event> afterDisplay;   // arriving once the display is shown
        MenuChoice menuResult;
    };
    // Each gesture is split at the moment the display appears. Clicks land at y 621 for Update and
    // 539 for the install button; Down first moves the focus to Update before Return presses it.
    const Case cases[] = {
        {"double click on Update, both clicks queued", false, join({click(621, 1), click(621, 2)}), {},
         MenuChoice::Update},
        {"double click on Update, second click after the display", false, click(621, 1), click(621, 2),
         MenuChoice::Update},
        {"triple click on Update", false, click(621, 1), join({click(621, 2), click(621, 3)}), MenuChoice::Update},
        {"double click on Download and Install", true, join({click(539, 1), click(539, 2)}), {}, MenuChoice::Install},
        {"double click on Download and Install, second click after", true, click(539, 1), click(539, 2),
         MenuChoice::Install},
        {"held Return, repeats queued", false, {keyDown(SDLK_DOWN), keyDown(SDLK_RETURN), heldReturn, heldReturn}, {},
         MenuChoice::Update},
        {"held Return, repeats after the display", false, {keyDown(SDLK_DOWN), keyDown(SDLK_RETURN)},
         {heldReturn, heldReturn}, MenuChoice::Update},
        {"held Space in the install look", true, {keyDown(SDLK_SPACE)}, {keyDown(SDLK_SPACE, KMOD_NONE, true)},
         MenuChoice::Install},
        {"a second Return pressed before the display", false, {keyDown(SDLK_DOWN), keyDown(SDLK_RETURN), keyDown(SDLK_RETURN)},
         {}, MenuChoice::Update},
    };
    for (const Case& c : cases) {
        ui->bootstrap = c.bootstrap;
        ui->installedVersion = c.bootstrap ? "" : "1.2";
        ui->locationText = c.bootstrap ? temp.path().string() : "";  // a usable place to install
        drain();
        // The whole batch is queued before menu() runs. It returns on the first choice, and what
        // it leaves unread is what the first report has to ignore.
        push(c.beforeDisplay);
        ASSERT_EQ(ui->menu(), c.menuResult) << c.name;
        EXPECT_NO_THROW(ui->progress("Checking files")) << c.name;
        push(c.afterDisplay);
        EXPECT_NO_THROW(ui->progress("Checking files")) << c.name;
        EXPECT_FALSE(ui->cancelRequested) << c.name;

        // A deliberate click on the progress button still cancels.
        push(click(c.bootstrap ? 539 : 621, 1));
        // A click count of 1 begins a new gesture, so it is not taken for the tail of the old one,
        // although it hits the same spot.
        EXPECT_THROW(ui->progress("Checking files"), std::runtime_error) << c.name << ": a fresh click cancels";
    }
    ui->bootstrap = false;
    drain();
    push(click(621, 1));
    ASSERT_EQ(ui->menu(), MenuChoice::Update);
    ui->progress("Checking files");
    push({keyDown(SDLK_ESCAPE)});
    EXPECT_THROW(ui->progress("Checking files"), std::runtime_error) << "Escape still cancels";
}

TEST_F(WindowTest, ProgressPaintsAtMostOncePerHundredMilliseconds) {
    auto ui = open("1.2");
    ui->progress("First");
    const Uint32 painted = ui->lastProgressDraw;
    ui->progress("Second");
    // The clock is read after the call, so less than 90 ms here proves that the report came inside
    // the 100 ms limit. On a slow machine a second paint would be legitimate, and the check is
    // skipped.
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
    // Ticks are unsigned, so subtracting 50 in the first 50 ms after SDL started would wrap to a
    // huge value.
    if (SDL_GetTicks() < 50) SDL_Delay(50);
    const Uint32 recent = SDL_GetTicks() - 50;
    // Faking the time of the last paint makes the 50 ms gap exact instead of depending on how fast
    // the machine is.
    ui->lastProgressDraw = recent;
    ui->progress("Fourth");
    EXPECT_NE(ui->lastProgressDraw, recent) << "the first report after the launcher look paints a frame";
}

}  // namespace bwd::testing
