// The launcher as it is downloaded: a first start without any installation.

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e_fixture.hpp"

namespace bwd::testing {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

fs::path downloadedLauncher(const fs::path& folder) {
    const fs::path app = folder / "Brinewood Remastered Launcher.app";
    fs::create_directories(folder);
    fs::copy(launcherApp(), app, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return app;
}

// Waits until the status line shows text: dark pixels in its band.
bool showsStatus(LauncherWindow& shown) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < end) {
        const std::string band = shown.band(700, 22);
        for (std::size_t i = 0; i + 2 < band.size(); i += 3) {
            if (static_cast<unsigned char>(band[i]) < 100 && static_cast<unsigned char>(band[i + 1]) < 100 &&
                static_cast<unsigned char>(band[i + 2]) < 100)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace

// A launcher that is not a downloaded bootstrap and finds no game offers to install
// one beside itself; the installed game then plays through the cached helper.
TEST_F(EndToEnd, FirstStartInstallsFromThePublishedReleaseThenPlays) {
    const fs::path first = makeRelease("release-1", "1.0");
    publish(first);
    const fs::path launcher = downloadedLauncher(temp / "Apps");
    fs::remove(launcher / "Contents/Resources/bootstrap.json");

    auto opened = launch({updater(launcher).string()});
    {
        auto shown = window();
        ASSERT_TRUE(shown.found()) << readFile(lastOutput());
        ASSERT_TRUE(shown.waitFor(Look::Install));
        shown.screenshot("first-start-install");
        shown.click(LauncherWindow::installX, LauncherWindow::installY);
        ASSERT_TRUE(shown.waitFor(Look::Question)) << readFile(lastOutput());
        shown.screenshot("first-start-install-question");
        shown.click(LauncherWindow::acceptX, LauncherWindow::acceptY);
    }
    // The launcher hands the installed game to its cached helper and ends.
    EXPECT_EQ(opened->exitCode(), 0) << readFile(lastOutput());
    const fs::path game = temp / "Apps/Brinewood Remastered.app";
    EXPECT_EQ(contents(game), contents(first));
    {
        LauncherWindow shown(display_, temp.path(), Look::Play);
        ASSERT_TRUE(shown.found());
        // The helper's session shows its menu, then checks the channel before it
        // reads input; its status line tells that the check is over. A click before
        // that is lost, the game never starts, and the test would wait in vain.
        ASSERT_TRUE(showsStatus(shown)) << readFile(lastOutput());
        shown.click(LauncherWindow::playX, LauncherWindow::playY);
        if (!awaitStarts(1)) {
            shown.screenshot("first-start-play-not-started");
            FAIL() << "the game did not start: " << readFile(lastOutput());
        }
    }
    const json played = json::parse(starts()[0]);
    EXPECT_EQ(played["arguments"], json::array({"--skip-update"}));
    EXPECT_EQ(played["working_directory"], (fs::canonical(game) / "Contents/MacOS").string());
    EXPECT_EQ(json::parse(readFile(home / "Library/Application Support/Brinewood Test Builds/launcher.json")),
              json({{"installation", game.string()}}));
}

// A downloaded launcher hands off to its cached helper, which turns the launcher
// app itself into the game app, then plays it.
TEST_F(EndToEnd, ADownloadedLauncherBecomesTheGameInPlace) {
    const fs::path first = makeRelease("release-1", "1.0");
    publish(first);
    const fs::path launcher = downloadedLauncher(temp / "Downloads");

    // The helper, started by the launcher, writes to the launcher's output.
    EXPECT_EQ(launch({updater(launcher).string()})->exitCode(), 0) << readFile(lastOutput());
    const fs::path output = lastOutput();
    {
        auto shown = window();
        ASSERT_TRUE(shown.found());
        ASSERT_TRUE(shown.waitFor(Look::Install));
        shown.screenshot("bootstrap-install");
        shown.click(LauncherWindow::installX, LauncherWindow::installY);
        ASSERT_TRUE(shown.waitFor(Look::Question));
        shown.click(LauncherWindow::acceptX, LauncherWindow::acceptY);
    }
    {
        LauncherWindow shown(display_, temp.path(), Look::Play);
        ASSERT_TRUE(shown.found()) << readFile(output);
        EXPECT_EQ(contents(launcher), contents(first)) << "the launcher app is the game app now";
        ASSERT_TRUE(showsStatus(shown)) << readFile(output);
        shown.screenshot("bootstrap-installed");
        shown.click(LauncherWindow::playX, LauncherWindow::playY);
    }
    ASSERT_TRUE(awaitStarts(1));
    EXPECT_EQ(json::parse(starts()[0])["working_directory"], (fs::canonical(launcher) / "Contents/MacOS").string());
}

}  // namespace bwd::testing
