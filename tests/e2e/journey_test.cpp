// The launcher as a player meets it: the built bwd-updater against the local update
// service, its window on a real X server, clicked with xdotool.

#include <nlohmann/json.hpp>

#include <fstream>

#include "core/locations.hpp"
#include "e2e_fixture.hpp"
#include "fs/hash.hpp"

namespace bwd::testing {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json identity(const fs::path& app) { return json::parse(readFile(app / "Contents/Resources/release.json")); }

fs::path supportFolder(const fs::path& home) { return home / "Library/Application Support/Brinewood Test Builds"; }

}  // namespace

// Play, a second launcher meeting the running session, an update that downloads only
// what changed and starts the new game, and a rollback through the cached helper.
TEST_F(EndToEnd, PlayUpdateAndRollBackAgainstTheService) {
    const fs::path first = makeRelease("release-1", "1.0");
    publish(first);
    const fs::path installed = games / "Brinewood Remastered.app";
    installCopy(first, installed);
    const std::string oldRevision = identity(first)["revision"];
    std::string footerOfFirst;

    {
        auto session = launch({updater(installed).string(), "--root", installed.string()});
        auto shown = window();
        ASSERT_TRUE(shown.found()) << readFile(lastOutput());
        ASSERT_TRUE(shown.waitFor(Look::Play)) << readFile(lastOutput());
        shown.screenshot("journey-play");
        footerOfFirst = shown.band(LauncherWindow::footerTop, LauncherWindow::footerHeight);
        // The session holds the installation: a second updater, or a launcher asked to
        // hand the same game to its helper, brings it to the front and leaves quietly.
        for (const fs::path& program : {updater(installed), launcherProgram()}) {
            auto second = launch({program.string(), "--root", installed.string(), "--handoff"});
            EXPECT_EQ(second->exitCode(), 0) << program;
            EXPECT_EQ(readFile(lastOutput()), "") << program;
        }
        // A restore asked for meanwhile would replace the files of the open game: the
        // window comes to the front and the player is told why nothing else happens.
        auto restore = launch({launcherProgram().string(), "--root", installed.string(), "--rollback"});
        ASSERT_TRUE(dismissMessageBox(display_, temp.path(), "journey-restore-while-open"));
        EXPECT_EQ(restore->exitCode(), 0);
        EXPECT_EQ(readFile(lastOutput()),
                  "The previous version can only be restored while the game is closed. Close the game and its "
                  "launcher, then restore again.\n");
        EXPECT_FALSE(fs::exists(supportFolder(home) / "Updater/Helpers")) << "no helper was needed";
        auto direct = launch({updater(installed).string(), "--root", installed.string()});
        EXPECT_EQ(direct->exitCode(), 0);
        EXPECT_EQ(readFile(lastOutput()), "");
        shown.click(LauncherWindow::playX, LauncherWindow::playY);
        EXPECT_EQ(session->exitCode(), 3) << "the game's exit status is the updater's";
    }
    ASSERT_EQ(starts().size(), 1u);
    const json played = json::parse(starts()[0]);
    EXPECT_EQ(played["arguments"], json::array({"--skip-update"}));
    EXPECT_EQ(played["working_directory"], (fs::canonical(installed) / "Contents/MacOS").string());
    EXPECT_EQ(played["home"], home.string());

    // A save of the old release that the update must carry over.
    writeFile(supportFolder(home) / "Versions" / oldRevision / "Saves/brin.s01", "slot one");

    const fs::path second = makeRelease("release-2", "2.0", {"--files", "9"});
    publish(second);
    std::set<std::string> changed;
    const auto before = contents(first);
    for (const std::string& digest : contents(second))
        if (!before.count(digest)) changed.insert(digest);
    ASSERT_FALSE(changed.empty());
    ASSERT_NO_FATAL_FAILURE(updateThroughWindow(installed, "journey-update-question"));
    const std::string newRevision = identity(second)["revision"];
    EXPECT_EQ(identity(installed)["revision"], newRevision);
    EXPECT_EQ(contents(installed), contents(second));
    EXPECT_EQ(cachedBlobs(), changed) << "only the changed contents are downloaded";
    EXPECT_EQ(starts().size(), 2u) << "the updated game starts at once";
    EXPECT_EQ(readFile(supportFolder(home) / "Versions" / newRevision / "Saves/brin.s01"), "slot one");

    // Rollback goes through the launcher app, which hands it to its cached helper.
    const fs::path output = temp / "rollback.txt";
    ASSERT_EQ(runToEnd({launcherProgram().string(), "--root", installed.string(), "--rollback"}, environment(), output),
              0)
        << readFile(output);
    {
        auto shown = window();
        ASSERT_TRUE(shown.found());
        ASSERT_TRUE(shown.waitFor(Look::Question));
        shown.screenshot("journey-restore-question");
        const std::string footerOfSecond = shown.band(LauncherWindow::footerTop, LauncherWindow::footerHeight);
        shown.click(LauncherWindow::acceptX, LauncherWindow::acceptY);
        ASSERT_TRUE(shown.waitFor(Look::Notice));
        shown.screenshot("journey-restored");
        // The notice that says the previous version is back stands above its number.
        const std::string footerRestored = shown.band(LauncherWindow::footerTop, LauncherWindow::footerHeight);
        EXPECT_NE(footerOfSecond, footerOfFirst) << "the footer does not show the version at all";
        EXPECT_EQ(footerRestored, footerOfFirst) << "the footer does not show the restored version";
        shown.click(LauncherWindow::noticeX, LauncherWindow::noticeY);
        EXPECT_TRUE(shown.waitFor(Look::Gone));
    }
    EXPECT_EQ(identity(installed)["revision"], oldRevision);
    EXPECT_EQ(contents(installed), contents(first));
    EXPECT_EQ(starts().size(), 2u) << "a rollback never starts the game";
    bool helperCopied = false;
    for (const auto& entry : fs::directory_iterator(supportFolder(home) / "Updater/Helpers"))
        helperCopied |= fs::is_regular_file(entry.path() / "Brinewood Remastered Launcher.app/Contents/MacOS/bwd-updater");
    EXPECT_TRUE(helperCopied);
}

}  // namespace bwd::testing
