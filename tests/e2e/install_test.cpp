// The launcher as it is downloaded: a first start without any installation.

#include <nlohmann/json.hpp>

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
        shown.click(LauncherWindow::playX, LauncherWindow::playY);
    }
    ASSERT_TRUE(awaitStarts(1));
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
        shown.screenshot("bootstrap-installed");
        shown.click(LauncherWindow::playX, LauncherWindow::playY);
    }
    ASSERT_TRUE(awaitStarts(1));
    EXPECT_EQ(json::parse(starts()[0])["working_directory"], (fs::canonical(launcher) / "Contents/MacOS").string());
}

}  // namespace bwd::testing
