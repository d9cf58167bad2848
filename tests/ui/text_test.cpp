// Layout rules and the text and drawing primitives.

#include <cmath>

#include "window_fixture.hpp"

namespace bwd::testing {
namespace {

// Measures in the font's own pixels, which are twice the logical units of the layout. Callers
// therefore compare the result with double the box width: a limit of 200 becomes 400, and 420
// becomes 840.
int renderedWidth(TTF_Font* font, const std::string& text) {
    int width = 0, height = 0;
    TTF_SizeUTF8(font, text.c_str(), &width, &height);
    return width;
}

}  // namespace

TEST(WindowLayout, WindowSizeFollowsTheUsableDisplayHeight) {
    struct Case {
        std::optional<int> usable;
        int width, height;
    };
    // The expected sizes fit a height of usable minus 16, held between 480 and 760, and a width of
    // 640/760 of that, rounded down. For 700 this gives 684 and 576; 775 gives 759 and 639, one
    // below the full size that 776 reaches. 400 would leave 384 and is raised to 480. With no
    // known height the window takes its full size.
    const Case cases[] = {{std::nullopt, 640, 760}, {700, 576, 684}, {400, 404, 480},
                          {775, 639, 759},          {776, 640, 760}, {900, 640, 760}};
    for (const Case& c : cases) {
        const WindowSize size = windowSize(c.usable);
        // A missing height shows as -1 in the failure message.
        EXPECT_EQ(size.width, c.width) << "usable height " << c.usable.value_or(-1);
        EXPECT_EQ(size.height, c.height) << "usable height " << c.usable.value_or(-1);
    }
}

TEST(WindowLayout, IconTargetFollowsOutputWidthWithinItsLimits) {
    struct Case {
        int output, edge;
    };
    // The edge is 24 per 640 of output width, rounded up and kept within 24 to 96. 1281 gives
    // 48.04 and so 49, 3000 gives 112.5 and is capped at 96, and 100 gives 3.75 and is raised to
    // 24.
    for (const Case& c : {Case{640, 24}, Case{1280, 48}, Case{3000, 96}, Case{100, 24}, Case{1281, 49}})
        EXPECT_EQ(iconEdge(c.output), c.edge) << "output width " << c.output;
}

TEST(WindowLayout, IconIsHalvedStepByStepDownToTheTarget) {
    std::vector<int> steps;
    // Each pass feeds the previous size back in, so the loop ends only if the steps keep shrinking
    // the icon. After 64 another halving would give 32, below the target, so the last step lands
    // on 48 itself.
    for (WindowSize size{1024, 1024}; size.width > 48;) {
        size = nextIconSize(size, 48);
        steps.push_back(size.width);
    }
    EXPECT_EQ(steps, (std::vector<int>{512, 256, 128, 64, 48}));
}

TEST_F(WindowTest, SmoothIconReducesTheBundledIconToTheOutputsTarget) {
    auto ui = open();
    SDL_Surface* surface = SDL_LoadBMP((resourceDirectory() / "icon.bmp").c_str());
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(surface->w, 1024);
    // The surface stays the test's to free once the texture exists. The texture is declared after
    // ui and is therefore destroyed before the window.
    const sdl::Texture texture = ui->smoothIcon(surface);
    SDL_FreeSurface(surface);
    int w = 0, h = 0;
    SDL_QueryTexture(texture.get(), nullptr, nullptr, &w, &h);
    EXPECT_EQ(w, 24);
    EXPECT_EQ(h, 24);
}

TEST_F(WindowTest, ShortenedLeavesFittingTextAloneEvenWithSeparators) {
    auto ui = open();
    EXPECT_EQ(ui->shortened(ui->detailFont, "/Games/Brinewood", 600), "/Games/Brinewood");
    EXPECT_EQ(ui->shortened(ui->detailFont, "C:\\Games\\Brinewood", 600), "C:\\Games\\Brinewood");
}

TEST_F(WindowTest, ShortenedEndsALongTextWithoutSeparatorWithAnEllipsis) {
    auto ui = open();
    const std::string text(200, 'w');
    const std::string result = ui->shortened(ui->detailFont, text, 200);
    // Four bytes mean that at least one w survives in front of the three dots.
    ASSERT_GE(result.size(), 4u);
    EXPECT_EQ(result.substr(result.size() - 3), "...");
    EXPECT_EQ(result.substr(0, result.size() - 3), std::string(result.size() - 3, 'w'));
    EXPECT_LE(renderedWidth(ui->detailFont, result), 400);
}

TEST_F(WindowTest, ShortenedOfAShortPathInABoxTooNarrowForAnyCandidateIsAnEllipsis) {
    // The candidates /a.../b, /a.../, /a... and /... are all wider than /a/b itself,
    // so only a box too narrow for every one of them shows the end of the walk.
    auto ui = open();
    EXPECT_EQ(ui->shortened(ui->detailFont, "/a/b", 0), "...");
    EXPECT_EQ(ui->shortened(ui->detailFont, "/a/b", 5), "...");
}

TEST_F(WindowTest, ShortenedKeepsTheLastPathElementWholeWhileTheFolderPartCanShrink) {
    auto ui = open();
    const std::string text = "/Users/somebody/Library/Application Support/Some Long Folder Name/Brinewood Remastered.app";
    const std::string result = ui->shortened(ui->detailFont, text, 420);
    EXPECT_NE(result, text);
    EXPECT_LE(renderedWidth(ui->detailFont, result), 840);
    const std::string tail = "/Brinewood Remastered.app";
    // Without this guard a short result would make the unsigned subtraction below wrap and substr
    // throw. Being strictly longer also means that something is left in front of the file name.
    ASSERT_GT(result.size(), tail.size());
    EXPECT_EQ(result.substr(result.size() - tail.size()), tail);
    // The cut falls inside the folder part, so the start of the path survives as well, here as far
    // as "/Users/someb".
    EXPECT_EQ(result.substr(0, 12), text.substr(0, 12));
    EXPECT_NE(result.find("..."), std::string::npos);
}

TEST_F(WindowTest, ShortenedCutsWholeUtf8Characters) {
    auto ui = open();
    std::string text;
    for (int i = 0; i < 80; ++i) text += "\xc3\xa9";  // é
    const std::string result = ui->shortened(ui->detailFont, text, 100);
    ASSERT_GE(result.size(), 3u);
    const std::string kept = result.substr(0, result.size() - 3);
    // Each é takes two bytes, so an odd length would mean a cut through the middle of a character.
    // The loop then compares pair by pair.
    EXPECT_EQ(kept.size() % 2, 0u);
    for (std::size_t i = 0; i < kept.size(); i += 2) EXPECT_EQ(kept.substr(i, 2), "\xc3\xa9");
}

TEST_F(WindowTest, AlignedTextOfNothingVisibleDrawsNothing) {
    auto ui = open();
    for (const std::string text : {"", "     "}) {
        // The box starts at 10, 10, so the zeros expected below mean an empty result, not an area
        // of no size at the box's corner.
        const SDL_FRect r = ui->alignedText(ui->titleFont, text, {10, 10, 200, 30}, true, 0, {0, 0, 0, 255}, true);
        EXPECT_EQ(r.x, 0) << "'" << text << "'";
        EXPECT_EQ(r.y, 0);
        EXPECT_EQ(r.w, 0);
        EXPECT_EQ(r.h, 0);
        EXPECT_TRUE(ui->frameTextures.empty()) << "'" << text << "'";
    }
}

TEST_F(WindowTest, AlignedTextShrinksToFitASmallBoxAndNeverGrowsBeyondHalfSize) {
    auto ui = open();
    const std::string label = "Update the Game";
    const SDL_FRect small = ui->alignedText(ui->buttonFont, label, {0, 0, 60, 40}, true, 0, {0, 0, 0, 255}, false);
    EXPECT_LE(small.w, 60);
    EXPECT_LE(small.h, 40);
    // The lower bound shows that the text is scaled to fill the limiting side, not merely made
    // small enough. The next box does the same for the height, between 5 and 6.
    EXPECT_GE(small.w, 59) << "the width limits this box";
    const SDL_FRect narrowAndLow = ui->alignedText(ui->buttonFont, label, {0, 0, 600, 6}, true, 0, {0, 0, 0, 255},
                                                   false);
    EXPECT_LE(narrowAndLow.h, 6);
    EXPECT_GE(narrowAndLow.h, 5) << "the height limits this box";
    const SDL_FRect large = ui->alignedText(ui->buttonFont, label, {0, 0, 620, 300}, true, 0, {0, 0, 0, 255}, false);
    int width = 0, height = 0;
    TTF_SizeUTF8(ui->buttonFont, label.c_str(), &width, &height);
    // In a box with room to spare the size stops at half the font's pixels. The result covers only
    // the visible ink, so it may be a little narrower than the measured text, which the tolerance
    // of 8 below allows for.
    EXPECT_LE(large.w, std::ceil(width / 2.0));
    EXPECT_GT(large.w, width / 2.0 - 8) << "half the rendered size, cropped to the ink";
    EXPECT_LE(large.h, height / 2.0);
    // One texture per call, held until the frame has been drawn.
    EXPECT_EQ(ui->frameTextures.size(), 3u);
    ui->draw(false);
    EXPECT_TRUE(ui->frameTextures.empty()) << "the frame's textures end with the frame";
}

TEST_F(WindowTest, AlignedTextPlacesTheInkCentreOnTheBoxCentre) {
    auto ui = open();
    const SDL_Rect box{100, 200, 300, 60};
    const SDL_FRect r = ui->alignedText(ui->titleFont, "Back", box, true, 0, {0, 0, 0, 255}, true);
    // The box centre is 100 + 150 = 250 across and 200 + 30 = 230 down. The tolerance of 3 leaves
    // room for rounding.
    EXPECT_NEAR(r.x + r.w / 2, box.x + box.w / 2.0, 3);
    EXPECT_NEAR(r.y + r.h / 2, box.y + box.h / 2.0, 3);
    // With centring off, the ink starts exactly at the box's left edge. The argument after it
    // moves the text by that many units both right and down, as the shifted call shows.
    const SDL_FRect left = ui->alignedText(ui->titleFont, "Back", box, false, 0, {0, 0, 0, 255}, true);
    EXPECT_EQ(left.x, box.x);
    const SDL_FRect shifted = ui->alignedText(ui->titleFont, "Back", box, false, 1, {0, 0, 0, 255}, true);
    EXPECT_EQ(shifted.x, box.x + 1);
    EXPECT_EQ(shifted.y, left.y + 1);
}

TEST_F(WindowTest, TextReportsTheDrawnHeightOfWrappedLines) {
    auto ui = open();
    EXPECT_EQ(ui->text(ui->detailFont, "", 0, 0, 500, {0, 0, 0, 255}), 0);
    const int one = ui->text(ui->detailFont, "One line", 0, 0, 500, {0, 0, 0, 255});
    const int wrapped = ui->text(ui->detailFont, "A sentence long enough to need a second line here", 0, 0, 120,
                                 {0, 0, 0, 255});
    EXPECT_GT(one, 0);
    // Two lines must take about twice the height of one. The 2 allows for rounding: a single line
    // of 20 would need at least 38 here.
    EXPECT_GE(wrapped, 2 * one - 2);
}

TEST_F(WindowTest, BevelIsLightTopLeftAndDarkBottomRightAndSwappedWhenSunken) {
    auto ui = open();
    struct Case {
        bool sunken;
        Uint8 topLeft, bottomRight;
    };
    for (const Case& c : {Case{false, 255, 64}, Case{true, 64, 255}}) {
        // The grey differs from both edge colours, 255 and 64, so a pixel the bevel did not touch
        // can be told apart.
        SDL_SetRenderDrawColor(ui->renderer, 192, 192, 192, 255);
        SDL_RenderClear(ui->renderer);
        ui->bevel({100, 100, 50, 40}, c.sunken);
        // The pixels are read here directly because capture() would first paint the whole window
        // over the bevel. The fixed 640 by 760 matches the size open() gives the window.
        Frame frame;
        frame.width = 640;
        frame.height = 760;
        frame.pixels.resize(640 * 760);
        ASSERT_EQ(SDL_RenderReadPixels(ui->renderer, nullptr, SDL_PIXELFORMAT_ABGR8888, frame.pixels.data(), 640 * 4), 0);
        const std::string name = c.sunken ? "sunken" : "raised";
        // The box covers x 100 to 149 and y 100 to 139, and the edges are two pixels thick. Rows
        // 100 and 101 and columns 100 and 101 are therefore the light side when raised; rows 138
        // and 139 and columns 148 and 149 are the dark one.
        for (auto [x, y] : {std::pair{120, 100}, {100, 120}, {120, 101}, {101, 120}})
            EXPECT_EQ(frame.at(x, y).r, c.topLeft) << name << " at " << x << "," << y;
        for (auto [x, y] : {std::pair{120, 139}, {149, 120}, {120, 138}, {148, 120}})
            EXPECT_EQ(frame.at(x, y).r, c.bottomRight) << name << " at " << x << "," << y;
        EXPECT_EQ(frame.at(120, 120).r, 192) << name << ": inside stays untouched";
    }
}

}  // namespace bwd::testing

namespace bwd::testing {
namespace fs = std::filesystem;

// Characters that take no room: SDL_ttf refuses to render them at all.
const std::string inkless[] = {"\u200B", "\uFEFF", "\u200B\uFEFF\u200B"};

TEST_F(WindowTest, TextThatTakesNoRoomDrawsNothingInEveryPrimitive) {
    auto ui = open();
    for (const std::string& text : inkless) {
        // The results start with values the call must overwrite, so the zeros below come from the
        // call and not from initialisation.
        SDL_FRect drawn{1, 1, 1, 1};
        ASSERT_NO_THROW(drawn = ui->alignedText(ui->titleFont, text, {0, 0, 200, 30}, true, 0, {0, 0, 0, 255}, true));
        EXPECT_EQ(drawn.w, 0);
        EXPECT_EQ(drawn.h, 0);
        int height = -1;
        ASSERT_NO_THROW(height = ui->text(ui->detailFont, text, 10, 10, 300, {0, 0, 0, 255}));
        EXPECT_EQ(height, 0);
    }
}

TEST_F(WindowTest, ScreensShowingTextThatTakesNoRoomStillPaint) {
    auto ui = open("1.2");
    for (const std::string& text : inkless) {
        ui->paintLauncher();
        ui->statusLine = text;
        EXPECT_NO_THROW(capture(*ui)) << "status line";
        // Cleared so that the screens that follow are tested with their own text alone.
        ui->statusLine.clear();

        ui->mode = UI::Mode::Chooser;
        ui->locationText = text;
        ui->validateLocation();
        EXPECT_NO_THROW(capture(*ui)) << "location field";
        ui->mode = UI::Mode::Plain;

        ui->mode = UI::Mode::Dialog;
        ui->dialogTitle = ui->message = text;
        ui->acceptLabel = ui->declineLabel = text;
        EXPECT_NO_THROW(capture(*ui)) << "dialog";
        ui->mode = UI::Mode::Plain;
        EXPECT_NO_THROW(capture(*ui)) << "plain screen";

        EXPECT_NO_THROW(ui->progress(text)) << "progress";
        ui->paintLauncher();
    }
}

TEST_F(WindowTest, TheBrowserListsAFolderWhoseNameTakesNoRoom) {
    auto ui = open();
    for (const std::string& name : inkless) fs::create_directories(temp / "Games" / name);
    SDL_Event e;
    // Events left from opening the window are dropped first, so the browser meets the three keys
    // in a known state.
    while (SDL_PollEvent(&e)) {
    }
    // Queued beforehand because browseFallback runs its own event loop and returns only when the
    // keys have ended it.
    push({keyDown(SDLK_DOWN), keyDown(SDLK_RETURN), keyDown(SDLK_RETURN)});
    std::string chosen;
    ASSERT_NO_THROW(chosen = ui->browseFallback(temp / "Games"));
    // Checking only the parent keeps the test independent of which of the three folders is listed
    // first.
    EXPECT_EQ(fs::path(chosen).parent_path(), temp / "Games");
}

TEST_F(WindowTest, ADrawingErrorInsideAClippedAreaLeavesNoClip) {
    auto ui = open();
    ui->dialogTitle = "Brinewood Remastered";
    ui->message = "Starting the game...";
    // Without its font the message cannot be rendered, and it is drawn clipped.
    sdl::Font font = std::move(ui->bodyFont);
    // The clip is state of the renderer and outlives the exception, so drawing code has to reset
    // it while the error passes through.
    EXPECT_THROW(ui->draw(false), std::runtime_error);
    ui->bodyFont = std::move(font);
    EXPECT_FALSE(SDL_RenderIsClipEnabled(ui->renderer)) << "the next screen would be drawn clipped";
}

}  // namespace bwd::testing
