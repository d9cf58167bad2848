// A player damages the installed game (a file changed, one deleted), asks for a
// check from the command line, repairs, and plays; a later session checks again
// from the window's update button once the game is known to be current.

#include <nlohmann/json.hpp>

#include "core/locations.hpp"
#include "e2e_fixture.hpp"
#include "fs/hash.hpp"
#include "support/mount.hpp"
#include "support/needs_root.hpp"

namespace bwd::testing {
namespace fs = std::filesystem;
using nlohmann::json;

TEST_F(EndToEnd, ADamagedGameIsCheckedAndRepairedWithOnlyItsDamagedContentsDownloaded) {
    const fs::path release = makeRelease("release-1", "1.0", {"--files", "9"});
    publish(release);
    const fs::path installed = games / "Brinewood Remastered.app";
    installCopy(release, installed);
    const auto whole = contents(installed);

    // One file changed in place, one deleted.
    std::string changedDigest, deletedDigest;
    fs::path changed, deleted;
    for (const auto& entry : fs::recursive_directory_iterator(installed / "Contents/Resources")) {
        if (!entry.is_regular_file() || entry.path().filename() == "release.json") continue;
        if (changed.empty())
            changed = entry.path();
        else if (deleted.empty())
            deleted = entry.path();
    }
    ASSERT_FALSE(deleted.empty());
    changedDigest = sha256Hex(readFile(changed));
    deletedDigest = sha256Hex(readFile(deleted));
    writeFile(changed, readFile(changed) + "damage");
    fs::remove(deleted);

    auto session = launch({updater(installed).string(), "--root", installed.string(), "--repair"});
    {
        auto shown = window();
        ASSERT_TRUE(shown.found()) << readFile(lastOutput());
        ASSERT_TRUE(shown.waitFor(Look::Question)) << readFile(lastOutput());
        shown.screenshot("repair-question");
        shown.click(LauncherWindow::acceptX, LauncherWindow::acceptY);
        ASSERT_TRUE(shown.waitFor(Look::Notice)) << readFile(lastOutput());
        shown.screenshot("repaired");
        shown.click(LauncherWindow::noticeX, LauncherWindow::noticeY);
        ASSERT_TRUE(shown.waitFor(Look::Play)) << readFile(lastOutput());
        shown.click(LauncherWindow::playX, LauncherWindow::playY);
    }
    EXPECT_EQ(session->exitCode(), 3) << "the repaired game plays: " << readFile(lastOutput());
    EXPECT_EQ(starts().size(), 1u);
    std::string output = readFile(lastOutput());
    // The seal of the whole app holds again: it is checked after a repair.
    EXPECT_NE(output.find("Notice: The game files are repaired.\n"), std::string::npos) << output;
    EXPECT_EQ(contents(installed), whole);
    std::set<std::string> damaged{changedDigest, deletedDigest};
    EXPECT_EQ(cachedBlobs(), damaged) << "only the damaged contents are downloaded";

    // The next session finds the game current as it opens; the update button then
    // checks its files, and names the player's own file among them without touching it.
    writeFile(installed / "Contents/Resources/player-notes.txt", "mine");
    session = launch({updater(installed).string(), "--root", installed.string(), "--auto"});
    {
        auto shown = window();
        ASSERT_TRUE(shown.found()) << readFile(lastOutput());
        ASSERT_TRUE(shown.waitFor(Look::Play)) << readFile(lastOutput());
        shown.click(LauncherWindow::updateX, LauncherWindow::updateY);
        ASSERT_TRUE(shown.waitFor(Look::Notice)) << readFile(lastOutput());
        shown.screenshot("files-intact");
        shown.click(LauncherWindow::noticeX, LauncherWindow::noticeY);
        ASSERT_TRUE(shown.waitFor(Look::Play)) << readFile(lastOutput());
        shown.pressEscape();
    }
    EXPECT_EQ(session->exitCode(), 0) << readFile(lastOutput());
    output = readFile(lastOutput());
    EXPECT_NE(output.find("Notice: All game files are intact.\n\nNot part of the game, left as they are: "
                          "Contents/Resources/player-notes.txt.\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(readFile(installed / "Contents/Resources/player-notes.txt"), "mine");
}

// A folder of the player's where the release has a file: the repair puts the game's
// file back and keeps the folder, with what it holds, in the folder beside the game
// that its notice names. Nothing of the player's is removed.
TEST_F(EndToEnd, APlayersFolderWhereAGameFileBelongsIsKeptAsideAndNamedByTheRepair) {
    const fs::path release = makeRelease("release-1", "1.0", {"--files", "9"});
    publish(release);
    const fs::path installed = games / "Brinewood Remastered.app";
    installCopy(release, installed);
    const auto whole = contents(installed);
    fs::path taken;
    for (const auto& entry : fs::recursive_directory_iterator(installed / "Contents/Resources")) {
        if (entry.is_regular_file() && entry.path().filename() != "release.json") {
            taken = entry.path();
            break;
        }
    }
    ASSERT_FALSE(taken.empty());
    const std::string rel = taken.lexically_relative(installed).string();
    fs::remove(taken);
    writeFile(taken / "my-save.txt", "mine");

    auto session = launch({updater(installed).string(), "--root", installed.string(), "--repair"});
    {
        auto shown = window();
        ASSERT_TRUE(shown.found()) << readFile(lastOutput());
        ASSERT_TRUE(shown.waitFor(Look::Question)) << readFile(lastOutput());
        shown.click(LauncherWindow::acceptX, LauncherWindow::acceptY);
        ASSERT_TRUE(shown.waitFor(Look::Notice)) << readFile(lastOutput());
        shown.screenshot("repaired-kept-aside");
        shown.click(LauncherWindow::noticeX, LauncherWindow::noticeY);
        ASSERT_TRUE(shown.waitFor(Look::Play)) << readFile(lastOutput());
        shown.pressEscape();
    }
    EXPECT_EQ(session->exitCode(), 0) << readFile(lastOutput());
    const std::string output = readFile(lastOutput());
    EXPECT_NE(output.find("Notice: The game files are repaired.\n\nYour own files that were in the game's folder are "
                          "kept in \"Brinewood Remastered (files kept by the repair)\" beside it: " +
                          rel + ".\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(contents(installed), whole);
    EXPECT_EQ(readFile(games / "Brinewood Remastered (files kept by the repair)" / rel / "my-save.txt"), "mine");
}

// An update meets the player's own files the same way: what neither release names
// is kept aside in that same folder before the switch (the old tree's backup goes
// after a later update), and a notice names it before the game starts.
TEST_F(EndToEnd, AnUpdateKeepsThePlayersOwnFilesAsideAndNamesThem) {
    const fs::path first = makeRelease("release-1", "1.0");
    publish(first);
    const fs::path installed = games / "Brinewood Remastered.app";
    installCopy(first, installed);
    writeFile(installed / "Contents/Resources/mods/better-boats.txt", "mine");
    const fs::path second = makeRelease("release-2", "2.0", {"--files", "9"});
    publish(second);
    auto session = launch({updater(installed).string(), "--root", installed.string(), "--update"});
    {
        auto shown = window();
        ASSERT_TRUE(shown.found()) << readFile(lastOutput());
        ASSERT_TRUE(shown.waitFor(Look::Question)) << readFile(lastOutput());
        shown.click(LauncherWindow::acceptX, LauncherWindow::acceptY);
        ASSERT_TRUE(shown.waitFor(Look::Notice)) << readFile(lastOutput());
        shown.screenshot("update-kept-aside");
        shown.click(LauncherWindow::noticeX, LauncherWindow::noticeY);
        session->wait();  // the updated game started and ended
    }
    const std::string output = readFile(lastOutput());
    EXPECT_NE(output.find("Notice: The update is installed.\n\nYour own files that were in the game's folder are "
                          "kept in \"Brinewood Remastered (files kept by the repair)\" beside it: "
                          "Contents/Resources/mods.\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(contents(installed), contents(second));
    EXPECT_EQ(readFile(games / "Brinewood Remastered (files kept by the repair)/Contents/Resources/mods/better-boats.txt"),
              "mine");
}

// A game on a read-only volume can be checked; the repair needs a writable folder,
// and nothing is changed or downloaded.
TEST_F(EndToEnd, AReadOnlyGameIsCheckedButNotRepaired) {
    SKIP_UNLESS_ROOT("needs root to bind-mount a folder");
    const fs::path release = makeRelease("release-1", "1.0", {"--files", "9"});
    publish(release);
    const fs::path folder = temp / "volume-source";
    installCopy(release, folder / "Brinewood Remastered.app");
    fs::remove(folder / "Brinewood Remastered.app/Contents/Resources/version.txt");
    ScopedMount volume(folder, temp / "volume");
    volume.setReadOnly(true);
    const fs::path installed = temp / "volume/Brinewood Remastered.app";
    auto session = launch({updater(installed).string(), "--root", installed.string(), "--repair"});
    {
        auto shown = window();
        ASSERT_TRUE(shown.found()) << readFile(lastOutput());
        ASSERT_TRUE(shown.waitFor(Look::Notice)) << readFile(lastOutput());
        shown.screenshot("read-only-check");
        shown.click(LauncherWindow::noticeX, LauncherWindow::noticeY);
        ASSERT_TRUE(shown.waitFor(Look::Play)) << readFile(lastOutput());
        shown.pressEscape();
    }
    EXPECT_EQ(session->exitCode(), 0) << readFile(lastOutput());
    const std::string output = readFile(lastOutput());
    EXPECT_NE(output.find("Notice: 1 game file is damaged or missing. Repairing needs a writable folder: "),
              std::string::npos)
        << output;
    EXPECT_TRUE(cachedBlobs().empty());
}

// After an update the player does not like, the previous version is two clicks away
// in the window: the check of the (intact) files offers it, and the rollback's own
// question and notice follow.
TEST_F(EndToEnd, ThePreviousVersionIsRestoredFromTheWindow) {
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
        shown.screenshot("restore-offered");
        shown.click(LauncherWindow::acceptX, LauncherWindow::acceptY);
        ASSERT_TRUE(shown.waitFor(Look::Question)) << readFile(lastOutput());
        shown.click(LauncherWindow::acceptX, LauncherWindow::acceptY);
        ASSERT_TRUE(shown.waitFor(Look::Notice)) << readFile(lastOutput());
        shown.click(LauncherWindow::noticeX, LauncherWindow::noticeY);
        ASSERT_TRUE(shown.waitFor(Look::Play)) << readFile(lastOutput());
        shown.pressEscape();
    }
    EXPECT_EQ(session->exitCode(), 0) << readFile(lastOutput());
    const std::string output = readFile(lastOutput());
    EXPECT_NE(output.find("Notice: Previous version restored. Open the game as usual.\n"), std::string::npos) << output;
    EXPECT_EQ(contents(installed), contents(first));
    EXPECT_EQ(starts().size(), 1u) << "only the update started the game";
}

}  // namespace bwd::testing
