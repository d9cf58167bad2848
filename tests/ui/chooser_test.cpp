// The location field's verdicts, the chooser screen and the in-window browser,
// on real folders.

#include <optional>

#include "core/locations.hpp"
#include "ui/folder_browser.hpp"
#include "window_fixture.hpp"
#include "support/mount.hpp"
#include "support/needs_root.hpp"
#include "support/sdl_events.hpp"

namespace bwd::testing {
namespace fs = std::filesystem;
namespace {

// Forty lower-case letters, a revision that the locating cases below accept. The same length in
// upper case, or one letter fewer, is refused.
const std::string revision(40, 'a');

// The members are raw JSON text, quotes included. Schema 1 is fixed here, so the fixtures with a
// wrong, absent or cut-off schema spell out their JSON themselves.
std::string identity(const std::string& members) { return "{\"schema\": 1, " + members + "}"; }

}  // namespace

// White space goes first, then one pair of equal quotes around what is left: ''/x'' keeps its
// inner pair and becomes '/x'. A lone quote or two different ones stay, since they form no pair.
// Nothing is expanded or decoded, so ~ and %20 come through as typed.
TEST(PastedLocation, CleansWhiteSpaceAndOnePairOfQuotes) {
    struct Case {
        std::string text, path;
    };
    const Case cases[] = {
        {"/Games", "/Games"},
        {"  /Games/Brinewood \n", "/Games/Brinewood"},
        {"\t\"/Games/My Folder\"\r\n", "/Games/My Folder"},
        {"'/Games'", "/Games"},
        {"\"/Games'", "\"/Games'"},
        {"\"", "\""},
        {"\"\"", ""},
        {"''/x''", "'/x'"},
        {"~/Games", "~/Games"},
        {"/Games%20x", "/Games%20x"},
        {"  \t\n", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(pastedLocation(c.text), fs::path(c.path)) << "'" << c.text << "'";
}

TEST(LocationHelpers, InstallParentAndBrowseParent) {
    // From the executable the way up leads through MacOS, Contents and L.app to the folder that
    // holds the app.
    EXPECT_EQ(launcherInstallParent("/Games/L.app/Contents/MacOS/bwd-updater"), fs::path("/Games"));
    TempDir home;
    {
        // Each ScopedHome has a block of its own, so HOME is back to its former value before the
        // next case sets it.
        ScopedHome scoped(home.path());
        EXPECT_EQ(defaultBrowseParent(), home.path());
    }
    {
        ScopedHome scoped("");
        try {
            defaultBrowseParent();
            // Reached only when nothing was thrown. An exception of another type passes the
            // handler and fails the test as well.
            ADD_FAILURE() << "an empty HOME has no folders";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Cannot locate your folders.");
        }
    }
    EXPECT_FALSE(chooseNativeFolder(false, "/").has_value()) << "this build uses the in-window browser";
}

// One window is put through a table of looks and texts, each with the message and the validity
// expected. The fixtures come first because the verdicts depend on what is really on disk: whether
// a folder exists, what its identity file says and whether the path is a link.
TEST_F(WindowTest, LocationVerdictsForEveryLook) {
    auto ui = open();
    const fs::path folder = temp / "Games";
    fs::create_directories(folder);
    const fs::path taken = temp / "Taken";
    makeGame("Taken/Brinewood Remastered.app", identity("\"revision\": \"" + revision + "\", \"version\": \"1.2\""));
    // This folder already holds an app of the name the game would get, but with a bootstrap.json
    // in place of a game identity. Installing there is allowed, while the real game under Taken
    // blocks the same name.
    const fs::path besideBootstrap = temp / "Downloads";
    writeFile(besideBootstrap / "Brinewood Remastered.app/Contents/Resources/bootstrap.json",
              R"({"schema": 1, "product": "bwd-remastered", "platform": "macos"})");
    const fs::path game = makeGame("Game.app", identity("\"revision\": \"" + revision + "\", \"version\": \"1.2\""));
    // From here to NoSchema each fixture departs from an acceptable identity in one respect, so a
    // wrong verdict points to the check concerned.
    const fs::path upper = makeGame("Upper.app", identity("\"revision\": \"" + std::string(40, 'A') + "\", \"version\": \"1\""));
    const fs::path short39 = makeGame("Short.app", identity("\"revision\": \"" + std::string(39, 'a') + "\", \"version\": \"1\""));
    const fs::path debug = makeGame("Debug.app", identity("\"revision\": \"" + revision + "\", \"engine_profile\": \"debug\", \"version\": \"1\""));
    const fs::path noVersion = makeGame("NoVersion.app", identity("\"revision\": \"" + revision + "\""));
    const fs::path broken = makeGame("Broken.app", "{\"schema\": 1,");
    const fs::path textSchema = makeGame("TextSchema.app", "{\"schema\": \"1\", \"revision\": \"" + revision + "\", \"version\": \"1\"}");
    const fs::path noSchema = makeGame("NoSchema.app", "{\"revision\": \"" + revision + "\", \"version\": \"1\"}");
    fs::create_symlink(game, temp / "Link.app");
    // The first message is for a place that is no acceptable game: a plain folder, a link, a bad
    // revision, a debug profile. The second is for an identity that cannot be judged, because it
    // is malformed or lacks its schema or version. A schema given as text counts as the first
    // kind, an absent one as the second.
    const std::string notFound = "Game not found. Choose the game folder or app.";
    const std::string cannotJudge = "Game not found. Check the location and try again.";

    enum class Look { play, install, installing, locating };
    struct Case {
        std::string name;
        Look look;
        std::string text;
        std::string message;
        bool valid;
    };
    // A trailing slash makes the system follow a symbolic link, so Link.app/ looks like a real
    // folder to a simple link test. The link must be refused with no slash, one or two, while the
    // real game with a slash is still accepted.
    const Case cases[] = {
        {"empty field", Look::install, "", "Choose a folder for your game.", false},
        {"spaces in the chooser", Look::installing, "   ", "Paste a location or choose Browse.", false},
        {"spaces when locating", Look::locating, " \n", "Paste a location or choose Browse.", false},
        {"play look", Look::play, "/anything", "Installed game location", true},
        {"missing folder", Look::installing, (temp / "nope").string(), "Choose an existing folder for your game.", false},
        {"a file", Look::install, (game / "Contents/MacOS/BWDGame").string(), "Choose an existing folder for your game.", false},
        {"free folder", Look::installing, folder.string(), "Install to: " + (folder / "Brinewood Remastered.app").string(), true},
        {"quoted with newline", Look::installing, "\"" + folder.string() + "\"\n", "Install to: " + (folder / "Brinewood Remastered.app").string(), true},
        {"game already there", Look::installing, taken.string(), "Game folder already exists. Choose another installation folder.", false},
        {"bootstrap app there", Look::installing, besideBootstrap.string(), "Install to: " + (besideBootstrap / "Brinewood Remastered.app").string(), true},
        {"install look", Look::install, folder.string(), "The game will install beside this launcher.", true},
        {"game found", Look::locating, game.string(), "Game found - version 1.2", true},
        {"game executable picked", Look::locating, (game / "Contents/MacOS/BWDGame").string(), "Game found - version 1.2", true},
        {"upper-case revision", Look::locating, upper.string(), notFound, false},
        {"39-character revision", Look::locating, short39.string(), notFound, false},
        {"debug profile", Look::locating, debug.string(), notFound, false},
        {"schema as text", Look::locating, textSchema.string(), notFound, false},
        {"symbolic link", Look::locating, (temp / "Link.app").string(), notFound, false},
        {"symbolic link with a trailing slash", Look::locating, (temp / "Link.app").string() + "/", notFound, false},
        {"symbolic link with two trailing slashes", Look::locating, (temp / "Link.app").string() + "//", notFound, false},
        {"game with a trailing slash", Look::locating, game.string() + "/", "Game found - version 1.2", true},
        {"plain folder", Look::locating, folder.string(), notFound, false},
        {"no version", Look::locating, noVersion.string(), cannotJudge, false},
        {"no schema", Look::locating, noSchema.string(), cannotJudge, false},
        {"malformed identity", Look::locating, broken.string(), cannotJudge, false},
    };
    for (const Case& c : cases) {
        // The same window serves the whole table, so each case sets the three switches again, or
        // the previous look would leak into it. The install look is bootstrap in Plain mode and
        // the play look is Plain without it; the other two are the Chooser, told apart by
        // chooseForInstall.
        ui->bootstrap = c.look == Look::install;
        ui->mode = c.look == Look::installing || c.look == Look::locating ? UI::Mode::Chooser : UI::Mode::Plain;
        ui->chooseForInstall = c.look == Look::installing;
        ui->locationText = c.text;
        ui->validateLocation();
        EXPECT_EQ(ui->locationMessage, c.message) << c.name;
        EXPECT_EQ(ui->locationValid, c.valid) << c.name;
    }
}

TEST_F(WindowTest, ReadOnlyLocationsAskForAWritableFolder) {
    SKIP_UNLESS_ROOT("needs root to mount a tmpfs");
    // The optional lets the mount be made inside the assertion and still last until the test ends;
    // an object declared within the macro would be unmounted at once.
    std::optional<ReadOnlyMount> image;
    ASSERT_NO_THROW(image.emplace(temp / "image")) << "cannot mount a tmpfs";
    auto ui = open();
    ui->bootstrap = true;
    ui->locationText = (temp / "image").string();
    ui->validateLocation();
    EXPECT_EQ(ui->locationMessage, "Move the launcher to a folder you own.");
    EXPECT_FALSE(ui->locationValid);
    ui->paintLauncher();
    EXPECT_FALSE(ui->enabled(0)) << "Download and Install needs a usable location";
    // The folder is the same and still refused, but the advice changes: in the chooser the user
    // can pick another folder, whereas a bootstrap launcher installs beside itself and has to be
    // moved.
    ui->mode = UI::Mode::Chooser;
    ui->chooseForInstall = true;
    ui->validateLocation();
    EXPECT_EQ(ui->locationMessage, "Choose a writable folder, such as your Games folder.");
}

TEST_F(WindowTest, LocatingByTypingReturnsTheGameAndRestoresTheField) {
    auto ui = open("1.2");
    const fs::path game = makeGame("Game.app", identity("\"revision\": \"" + revision + "\", \"version\": \"1.2\""));
    // Stands for whatever the field held before. Locating a game only borrows the field, so this
    // text must be back after a choice and after Escape alike.
    ui->locationText = "/previous";
    drain();
    // The events are queued beforehand because choose runs its own event loop and returns only
    // when one of them ends it. The slash typed after the game is absent from the result.
    push({textInput(game.string() + "/"), keyDown(SDLK_RETURN)});
    EXPECT_EQ(ui->choose(false), game.string());
    EXPECT_EQ(ui->locationText, "/previous");
    EXPECT_NE(ui->mode, UI::Mode::Chooser);

    push({textInput("/somewhere"), keyDown(SDLK_ESCAPE)});
    EXPECT_EQ(ui->choose(false), "");
    EXPECT_EQ(ui->locationText, "/previous");

    // Typed in pieces, as SDL delivers at most 31 bytes of text per event; Escape
    // ends the chooser when Return was not taken.
    auto typed = [](const std::string& text) {
        std::vector<SDL_Event> events;
        // A text of 70 bytes becomes three events of 31, 31 and 8 bytes. The pieces join up in the
        // field because each is inserted after the one before.
        for (std::size_t at = 0; at < text.size(); at += 31) events.push_back(textInput(text.substr(at, 31)));
        events.push_back(keyDown(SDLK_RETURN));
        events.push_back(keyDown(SDLK_ESCAPE));
        return events;
    };
    drain();
    push(typed((game / "Contents/MacOS/BWDGame").string()));
    EXPECT_EQ(ui->choose(false), game.string()) << "the picked executable stands for its installation";
    fs::create_symlink(game, temp / "Link.app");
    // The chooser before this one ended at Return, so its spare Escape may still be queued and
    // would close the next chooser before the text arrives.
    drain();
    push(typed((temp / "Link.app").string() + "/"));
    EXPECT_EQ(ui->choose(false), "") << "a link to a game is refused with a trailing slash too";
    drain();
    // The first Return is refused and leaves the chooser open. Tab then moves the focus to Back,
    // where the second Return leaves with an empty result.
    push({textInput((temp / "nowhere").string()), keyDown(SDLK_RETURN), keyDown(SDLK_TAB), keyDown(SDLK_RETURN)});
    EXPECT_EQ(ui->choose(false), "") << "Return on an unusable text does nothing; Back leaves";
}

TEST_F(WindowTest, InstallingChooserAcceptsTheCurrentFolderAndKeepsIt) {
    auto ui = open();
    const fs::path folder = temp / "Games";
    fs::create_directories(folder / "sub");
    // The detour through sub and back must come out as the plain folder, both in the result and in
    // the field, so the path is normalised before it is kept.
    ui->locationText = (folder / "sub/..").string();
    drain();
    push({keyDown(SDLK_RETURN)});
    EXPECT_EQ(ui->choose(true), folder.string());
    EXPECT_EQ(ui->locationText, folder.string());

    // Escape leaves the field as it was, even with a folder that does not exist. Nothing is
    // restored or corrected here.
    ui->locationText = (temp / "missing").string();
    push({keyDown(SDLK_ESCAPE)});
    ui->choose(true);
    EXPECT_EQ(ui->locationText, (temp / "missing").string());
}

TEST_F(WindowTest, FieldEditingTypesPastesDropsAndDeletes) {
    auto ui = open();
    ui->mode = UI::Mode::Chooser;
    ui->chooseForInstall = true;
    // A press at this point lands in the location field, whose focus number is 5. The later keys
    // depend on that focus.
    SDL_Event field = mouseButton(true, 100, 265);
    ui->rawEvent(field);
    ASSERT_EQ(ui->focus, 5);
    ASSERT_TRUE(ui->textInput);
    EXPECT_TRUE(ui->selectAll) << "entering the field selects its text";
    // Set behind the field's back, so the selection made by the click still stands and the next
    // typed text replaces the whole of it.
    ui->locationText = "old";
    SDL_Event typed = textInput("/tmp");
    ui->rawEvent(typed);
    EXPECT_EQ(ui->locationText, "/tmp") << "typing replaces a selection";
    // The accented letter is two bytes in UTF-8. Backspace must take both, going from 7 bytes to
    // 5; removing one would leave a broken character.
    SDL_Event more = textInput("/\xc3\xa9");
    ui->rawEvent(more);
    EXPECT_EQ(ui->locationText, "/tmp/\xc3\xa9");
    SDL_Event backspace = keyDown(SDLK_BACKSPACE);
    ui->rawEvent(backspace);
    EXPECT_EQ(ui->locationText, "/tmp/") << "one whole character goes";
    // A result of 0 means the key was used up by the field and starts no action. The selection it
    // makes is what lets a single Delete empty the field.
    SDL_Event selectAll = keyDown(SDLK_a, KMOD_LCTRL);
    EXPECT_EQ(ui->rawEvent(selectAll), 0);
    EXPECT_TRUE(ui->selectAll);
    SDL_Event del = keyDown(SDLK_DELETE);
    ui->rawEvent(del);
    EXPECT_EQ(ui->locationText, "");
    EXPECT_EQ(ui->locationMessage, "Paste a location or choose Browse.");

    // The clipboard text has a leading space, quotes and a newline, so it can be valid only if
    // pasted text is cleaned before it is judged.
    ASSERT_EQ(SDL_SetClipboardText((" \"" + temp.path().string() + "\"\n").c_str()), 0);
    SDL_Event paste = keyDown(SDLK_v, KMOD_LGUI);
    ui->rawEvent(paste);
    EXPECT_TRUE(ui->locationValid) << ui->locationMessage;
    EXPECT_TRUE(ui->selectAll);

    SDL_Event drop{};
    drop.type = SDL_DROPFILE;
    // SDL expects the receiver of a drop event to release the name with SDL_free, so it has to
    // come from SDL's own allocator. The folder is never created, hence the message about an
    // existing folder.
    drop.drop.file = SDL_strdup((temp / "dropped").c_str());
    ui->rawEvent(drop);
    EXPECT_EQ(ui->locationText, (temp / "dropped").string());
    EXPECT_EQ(ui->locationMessage, "Choose an existing folder for your game.");

    SDL_Event left = keyDown(SDLK_LEFT), space = keyDown(SDLK_SPACE);
    EXPECT_EQ(ui->rawEvent(left), 0);
    EXPECT_EQ(ui->focus, 5) << "Left edits, it does not move the focus";
    EXPECT_EQ(ui->rawEvent(space), 0);
    SDL_Event ret = keyDown(SDLK_RETURN);
    EXPECT_EQ(ui->rawEvent(ret), 0) << "Return with an unusable location";
    ui->locationText = temp.path().string();
    // Assigning locationText does not judge it, so the verdict on the earlier text would still
    // hold and Return would go on giving 0.
    ui->validateLocation();
    EXPECT_EQ(ui->rawEvent(ret), 7) << "Return acts as the first button";
}

TEST(FolderBrowserState, UpOnTheFirstRowWrapsToTheLastFolderAndScrolls) {
    TempDir temp;
    for (int i = 0; i < 10; ++i) fs::create_directories(temp / ("folder" + std::to_string(i)));
    fs::create_directories(temp / ".hidden");
    writeFile(temp / "file.txt", "x");
    fs::create_directory_symlink(temp / "folder0", temp / "zlink");
    FolderBrowser browser(temp.path());
    ASSERT_EQ(browser.entries.size(), 11u) << "ten folders and a link to one; no hidden folder, no file";
    // A link to a folder is listed like a folder, which makes 10 + 1 entries. It is removed and
    // the list read again to leave ten for the scrolling below.
    fs::remove(temp / "zlink");
    browser.list();
    // Ten folders and one extra row at the top, which stands for the current folder itself. Row n
    // is therefore entries[n - 1], and an empty folder still has one row.
    ASSERT_EQ(browser.rows(), 11);
    // From row 0 one step up wraps to row 10. Seven rows fit, so the first visible one becomes 10
    // - 7 + 1 = 4; stepping down again wraps to 0 and scrolls back.
    browser.move(-1);
    EXPECT_EQ(browser.selection, 10);
    EXPECT_EQ(browser.top, 4) << "rows 4 to 10 visible";
    browser.move(1);
    EXPECT_EQ(browser.selection, 0);
    EXPECT_EQ(browser.top, 0);
    for (const fs::path& entry : browser.entries) EXPECT_NE(entry.filename().string()[0], '.');
    browser.open(browser.entries[3]);
    EXPECT_EQ(browser.current, temp / "folder3");
    EXPECT_EQ(browser.rows(), 1);
    browser.up();
    EXPECT_EQ(browser.current, temp.path());
}

TEST_F(WindowTest, InWindowBrowserOpensFoldersAndReturnsTheChosenOne) {
    auto ui = open();
    // In the browser these become row 1, Brinewood, and row 2, Other, below row 0 for Games
    // itself. The key sequences and click positions count on that order.
    fs::create_directories(temp / "Games/Brinewood");
    fs::create_directories(temp / "Games/Other");
    ui->mode = UI::Mode::Chooser;
    ui->chooseForInstall = true;
    struct Case {
        std::string name;
        std::vector<SDL_Event> input;
        fs::path result;
    };
    // Down selects row 1, Return opens Brinewood, and Right takes the folder now open. In the
    // second case Up wraps to Other; the first Return opens it and puts the selection on row 0, so
    // the second Return takes it. The ways of cancelling give an empty path.
    const Case cases[] = {
        {"Down, Return, Right", {keyDown(SDLK_DOWN), keyDown(SDLK_RETURN), keyDown(SDLK_RIGHT)}, temp / "Games/Brinewood"},
        {"Up wraps to the last", {keyDown(SDLK_UP), keyDown(SDLK_RETURN), keyDown(SDLK_RETURN)}, temp / "Games/Other"},
        {"Left goes up", {keyDown(SDLK_LEFT), keyDown(SDLK_RIGHT)}, temp.path()},
        {"controller", {controllerButton(SDL_CONTROLLER_BUTTON_DPAD_DOWN), controllerButton(SDL_CONTROLLER_BUTTON_A),
                        controllerButton(SDL_CONTROLLER_BUTTON_DPAD_RIGHT)}, temp / "Games/Brinewood"},
        {"click on the second row opens it, first row uses it",
         {mouseButton(true, 300, 215), mouseButton(false, 300, 215), mouseButton(true, 300, 180), mouseButton(false, 300, 180)},
         temp / "Games/Brinewood"},
        {"Escape", {keyDown(SDLK_ESCAPE)}, ""},
        {"B", {controllerButton(SDL_CONTROLLER_BUTTON_B)}, ""},
        {"Cancel button", {mouseButton(true, 550, 140), mouseButton(false, 550, 140)}, ""},
    };
    for (const Case& c : cases) {
        drain();
        push(c.input);
        EXPECT_EQ(ui->browseFallback(temp / "Games"), c.result.string()) << c.name;
    }
    // Right takes the folder the browser starts in, so the result reveals where it began when the
    // requested folder does not exist.
    push({keyDown(SDLK_RIGHT)});
    EXPECT_EQ(ui->browseFallback(temp / "missing"), (temp / "home").string()) << "starts at home";
}

TEST_F(WindowTest, BrowseFillsTheFieldFromTheBrowser) {
    auto ui = open();
    fs::create_directories(temp / "Games/Brinewood");
    ui->mode = UI::Mode::Chooser;
    ui->chooseForInstall = true;
    ui->locationText = (temp / "Games").string();
    drain();
    // These keys reach Brinewood only if the browser starts in Games, the folder in the field. The
    // result is then selected and judged like pasted text.
    push({keyDown(SDLK_DOWN), keyDown(SDLK_RETURN), keyDown(SDLK_RIGHT)});
    ui->browse();
    EXPECT_EQ(ui->locationText, (temp / "Games/Brinewood").string());
    EXPECT_TRUE(ui->selectAll);
    EXPECT_TRUE(ui->locationValid);
    // Cancelling yields an empty path, which must not be written over the folder chosen before.
    push({keyDown(SDLK_ESCAPE)});
    ui->browse();
    EXPECT_EQ(ui->locationText, (temp / "Games/Brinewood").string()) << "cancelling changes nothing";
}

TEST_F(WindowTest, InstallLocationTakesTheFieldWithoutAsking) {
    auto ui = open();
    // Quotes and blanks are removed as for pasted text. No events are queued, so the answer has to
    // come from the field without a chooser opening.
    ui->locationText = " '/Games/Here' ";
    EXPECT_EQ(ui->installLocation(), "/Games/Here");
}

TEST_F(WindowTest, GameDestinationIsInsideTheChosenFolder) {
    EXPECT_EQ(gameDestination("/Games"), fs::path("/Games/Brinewood Remastered.app"));
    // The default is worked out from the running program's own path, here the test executable,
    // with the same rule for the parent folder as in the helper test above.
    EXPECT_EQ(defaultGameDestination(), launcherInstallParent(executable()) / "Brinewood Remastered.app");
}

}  // namespace bwd::testing
