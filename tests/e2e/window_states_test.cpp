// What the window shows is set by what happened: a game that lost its executable
// is still the game and is repaired, a cancelled restore changes nothing, and a
// start in the moments after the game ended opens its window.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/locations.hpp"
#include "core/lock.hpp"
#include "e2e_fixture.hpp"
#include "platform/unique_fd.hpp"

namespace bwd::testing {
namespace fs = std::filesystem;

namespace {

constexpr int declineX = 465, declineY = 452;  // a question's second button

}  // namespace

// The game's executable is deleted. Opening the game app, asking for a repair, or
// naming the app with a repair: each opens the game's own session, which checks
// the files and offers the repair at once; afterwards the game plays.
TEST_F(EndToEnd, AGameWithoutItsExecutableOpensItsOwnSessionAndIsRepaired) {
    const fs::path release = makeRelease("release-1", "1.0");
    publish(release);
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        // Named by its app on the command line: the session runs in the started
        // process, whose exit status is the game's.
        bool rooted;
    };
    const Case cases[] = {
        {"the game app opened", {}, false},
        {"--repair", {"--repair"}, false},
        {"--root APP --repair", {"--root", "APP", "--repair"}, true},
    };
    const fs::path installed = games / "Brinewood Remastered.app";
    installCopy(release, installed);
    const auto whole = contents(installed);
    std::size_t played = 0;
    for (const Case& c : cases) {
        fs::remove(installed / launcher);
        std::vector<std::string> argv{updater(installed).string()};
        for (const std::string& argument : c.arguments)
            argv.push_back(argument == "APP" ? installed.string() : argument);
        auto session = launch(argv);
        {
            auto shown = window();
            ASSERT_TRUE(shown.found()) << c.name << ": " << readFile(lastOutput());
            ASSERT_TRUE(shown.waitFor(Look::Question)) << c.name << ": " << readFile(lastOutput());
            if (played == 0) shown.screenshot("missing-executable-repair-question");
            shown.click(LauncherWindow::acceptX, LauncherWindow::acceptY);
            ASSERT_TRUE(shown.waitFor(Look::Notice)) << c.name << ": " << readFile(lastOutput());
            shown.click(LauncherWindow::noticeX, LauncherWindow::noticeY);
            ASSERT_TRUE(shown.waitFor(Look::Play)) << c.name << ": " << readFile(lastOutput());
            shown.click(LauncherWindow::playX, LauncherWindow::playY);
        }
        ASSERT_TRUE(awaitStarts(++played)) << c.name << ": " << readFile(lastOutput());
        const int status = session->exitCode();
        if (c.rooted) {
            EXPECT_EQ(status, 3) << c.name << ": the repaired game plays";
        }
        const std::string output = readFile(lastOutput());
        EXPECT_EQ(output.find("no game launcher"), std::string::npos) << c.name << ": " << output;
        EXPECT_EQ(contents(installed), whole) << c.name;
        EXPECT_FALSE(fs::exists(games / "Brinewood Remastered 2.app")) << c.name << ": no second installation";
    }
}

// After an update, the check of the intact files offers the previous version; the
// player cancels the restore's own question. Nothing changed: no update badge, and
// Play starts the game at once instead of asking "Update available - Play anyway?".
TEST_F(EndToEnd, ACancelledRestoreChangesNothing) {
    const fs::path first = makeRelease("release-1", "1.0");
    publish(first);
    const fs::path installed = games / "Brinewood Remastered.app";
    installCopy(first, installed);
    const fs::path second = makeRelease("release-2", "2.0", {"--files", "9"});
    publish(second);
    {
        auto session = launch({updater(installed).string(), "--root", installed.string(), "--update"});
        auto shown = window();
        ASSERT_TRUE(shown.found()) << readFile(lastOutput());
        ASSERT_TRUE(shown.waitFor(Look::Question)) << readFile(lastOutput());
        shown.click(LauncherWindow::acceptX, LauncherWindow::acceptY);
        session->wait();  // the updated game started and ended
    }
    ASSERT_EQ(contents(installed), contents(second));

    auto session = launch({updater(installed).string(), "--root", installed.string(), "--auto"});
    {
        auto shown = window();
        ASSERT_TRUE(shown.found()) << readFile(lastOutput());
        ASSERT_TRUE(shown.waitFor(Look::Play)) << readFile(lastOutput());
        shown.click(LauncherWindow::updateX, LauncherWindow::updateY);
        ASSERT_TRUE(shown.waitFor(Look::Question)) << readFile(lastOutput());
        shown.click(LauncherWindow::acceptX, LauncherWindow::acceptY);  // "Restore 1.0"
        ASSERT_TRUE(shown.waitFor(Look::Question)) << readFile(lastOutput());
        shown.click(declineX, declineY);  // "Cancel"
        ASSERT_TRUE(shown.waitFor(Look::Play)) << readFile(lastOutput());
        shown.screenshot("restore-cancelled");
        EXPECT_FALSE(shown.showsUpdateBadge()) << "no update became available";
        shown.click(LauncherWindow::playX, LauncherWindow::playY);
    }
    EXPECT_EQ(session->exitCode(), 3) << "Play started the game at once: " << readFile(lastOutput());
    EXPECT_EQ(contents(installed), contents(second));
    EXPECT_EQ(starts().size(), 2u);
}

// The session that started the game plays the start chime to its end after the game
// ended. Here the chime goes into a pipe nobody reads, so that session cannot end
// until the test lets it: a new start meanwhile must open its own window, because
// the ending session let go of the game once the game had ended.
TEST_F(EndToEnd, AStartJustAfterTheGameEndedOpensItsWindow) {
    const fs::path release = temp / "game-may-end";
    const fs::path first = makeRelease("release-1", "1.0", {"--wait-for", release.string()});
    publish(first);
    const fs::path installed = games / "Brinewood Remastered.app";
    installCopy(first, installed);
    const fs::path root = fs::canonical(installed);

    const fs::path chime = temp / "chime.fifo";
    ASSERT_EQ(::mkfifo(chime.c_str(), 0600), 0);
    // Open for reading first, so that the session's audio output can open it; never
    // read until the second window was seen.
    UniqueFd reader(::open(chime.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader) << std::strerror(errno);
    Environment ending = environment();
    for (auto& [name, value] : ending)
        if (name == "SDL_DISKAUDIOFILE") value = chime.string();
    auto playing = start({updater(installed).string(), "--root", installed.string(), "--play", "--quiet-start"},
                         ending, temp / "out-playing.txt");
    ASSERT_TRUE(awaitStarts(1)) << readFile(temp / "out-playing.txt");
    writeFile(release, "");

    // The event itself: the game's session no longer holds the installation.
    const fs::path updaterFolder = home / "Library/Application Support/Brinewood Test Builds/Updater";
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (installationInUse(root, updaterFolder) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(installationInUse(root, updaterFolder))
        << "the ending session still holds the game: " << readFile(temp / "out-playing.txt");

    auto second = launch({updater(installed).string(), "--root", installed.string()});
    {
        auto shown = window();
        ASSERT_TRUE(shown.found()) << readFile(lastOutput());
        ASSERT_TRUE(shown.waitFor(Look::Play)) << readFile(lastOutput());
        shown.pressEscape();
    }
    EXPECT_EQ(second->exitCode(), 0) << readFile(lastOutput());
    // All this happened while the first session was still there, in its chime.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, playing->pid(), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(info.si_pid, 0) << "the session that started the game has ended already";

    // Now the chime may play to its end: read until the session has ended (a FIFO
    // without a writer reads as its end, so the reading goes on until then).
    std::atomic<bool> ended{false};
    std::thread drain([&] {
        char buffer[65536];
        while (!ended.load()) {
            if (::read(reader.get(), buffer, sizeof buffer) <= 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const int status = playing->exitCode();
    ended = true;
    drain.join();
    EXPECT_EQ(status, 3) << readFile(temp / "out-playing.txt");
}

}  // namespace bwd::testing
