// What the player is told when something around a session goes wrong: a game that
// cannot be started, a game moved away while an update runs, a fatal error on a
// bare X display.

#include <sys/stat.h>

#include <bwd/settings.hpp>
#include <nlohmann/json.hpp>

#include "core/locations.hpp"
#include "e2e_fixture.hpp"
#include "fs/hash.hpp"
#include "release/envelope.hpp"
#include "release/keys.hpp"
#include "release/manifest.hpp"
#include "support/app_identity.hpp"

namespace bwd::testing {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int backX = 465, backY = 452;  // a question's second button

}  // namespace

// The system cannot run the game: the window says so and how to get the game back,
// and the updater still ends with the status of a program that could not be run.
TEST_F(EndToEnd, AGameThatCannotBeStartedIsExplainedAndEndsWith127) {
    struct Case {
        std::string name;
        void (*spoil)(const fs::path& game);
    };
    const Case cases[] = {
        {"not executable", [](const fs::path& game) { ::chmod(game.c_str(), 0644); }},
        {"interpreter missing",
         [](const fs::path& game) {
             fs::remove(game);
             writeFile(game, "#!/nonexistent/interpreter\n");
             ::chmod(game.c_str(), 0755);
         }},
    };
    int index = 0;
    for (const Case& c : cases) {
        const fs::path installed = games / ("Game " + std::to_string(++index) + ".app");
        installCopy(makeRelease("release-" + std::to_string(index), "1.0"), installed);
        c.spoil(installed / launcher);
        auto session = launch({updater(installed).string(), "--root", installed.string(), "--play"});
        {
            auto shown = window();
            ASSERT_TRUE(shown.found()) << c.name << ": " << readFile(lastOutput());
            ASSERT_TRUE(shown.waitFor(Look::Notice)) << c.name;
            shown.screenshot("game-not-started");
            shown.click(LauncherWindow::noticeX, LauncherWindow::noticeY);
        }
        EXPECT_EQ(session->exitCode(), 127) << c.name;
        EXPECT_NE(readFile(lastOutput()).find(
                      "The game could not be started. Check that its files are complete, or reinstall the game.\n"),
                  std::string::npos)
            << c.name;
    }
    EXPECT_TRUE(starts().empty());
}

// The player renames the game while the update question is open: whether they then
// accept or go back, the attempt ends with the sentence for a game that is gone, no
// stage stays behind, the session ends, and the game itself is untouched.
TEST_F(EndToEnd, AGameMovedDuringAnUpdateEndsTheSessionCleanly) {
    struct Case {
        std::string name;
        int x, y;  // the answer to the question
    };
    const Case cases[] = {
        {"update accepted", LauncherWindow::acceptX, LauncherWindow::acceptY},
        {"back", backX, backY},
    };
    const fs::path first = makeRelease("release-1", "1.0");
    publish(first);
    publish(makeRelease("release-2", "2.0", {"--files", "9"}));
    int index = 0;
    for (const Case& c : cases) {
        const fs::path installed = games / ("Game " + std::to_string(++index) + ".app");
        installCopy(first, installed);
        const fs::path state = stateDirectory(fs::canonical(installed));
        auto session = launch({updater(installed).string(), "--root", installed.string(), "--update"});
        const fs::path moved = games / ("Moved " + std::to_string(index) + ".app");
        {
            auto shown = window();
            ASSERT_TRUE(shown.found()) << c.name << ": " << readFile(lastOutput());
            ASSERT_TRUE(shown.waitFor(Look::Question)) << c.name << ": " << readFile(lastOutput());
            fs::rename(installed, moved);
            shown.click(c.x, c.y);
            ASSERT_TRUE(shown.waitFor(Look::Notice)) << c.name << ": " << readFile(lastOutput());
            shown.screenshot("game-moved-during-update");
            shown.click(LauncherWindow::noticeX, LauncherWindow::noticeY);
        }
        EXPECT_EQ(session->exitCode(), 0) << c.name << ": " << readFile(lastOutput());
        EXPECT_EQ(readFile(lastOutput()).find("Cannot read"), std::string::npos) << c.name;
        for (const char* stage : {"stage.app", "stage"})
            EXPECT_FALSE(fs::exists(fs::symlink_status(state / stage))) << c.name << ": " << stage;
        EXPECT_FALSE(fs::exists(state / "transaction.json")) << c.name;
        EXPECT_EQ(revisionOf(moved), revisionOf(first)) << c.name;
    }
    EXPECT_TRUE(starts().empty());
}

// A signed release whose manifest names another revision than the app it lists:
// the staged app's identity gives it away before anything is switched in or any
// save is carried over, and the stage goes.
TEST_F(EndToEnd, AReleaseWhoseAppNamesAnotherRevisionIsRefused) {
    const fs::path first = makeRelease("release-1", "1.0");
    publish(first);
    const fs::path installed = games / "Brinewood Remastered.app";
    installCopy(first, installed);
    publish(makeRelease("release-2", "2.0", {"--files", "9"}));

    // The same release signed again under another revision, as a publisher's
    // mistake would make it.
    const SecretKey key = SecretKey::read(fs::path(settings::devKeyDirectory) / "release.key");
    const fs::path updates = fs::path(BWD_SERVICE_DIR) / "www/updates";
    json channel = envelope(readFile(updates / "macos/latest.json"), key.publicKeyHex());
    json manifest = envelope(readFile(updates / "manifests" / channel["manifest"].get<std::string>()), key.publicKeyHex());
    const std::string other(40, 'e');
    manifest["revision"] = other;
    const std::string manifestText = signEnvelope(manifest.dump(), key);
    writeFile(updates / "manifests" / sha256Hex(manifestText), manifestText);
    channel["revision"] = other;
    channel["manifest"] = sha256Hex(manifestText);
    writeFile(updates / "macos/latest.json", signEnvelope(channel.dump(), key));

    const auto before = contents(installed);
    auto session = launch({updater(installed).string(), "--root", installed.string(), "--update"});
    {
        auto shown = window();
        ASSERT_TRUE(shown.found()) << readFile(lastOutput());
        ASSERT_TRUE(shown.waitFor(Look::Question)) << readFile(lastOutput());
        shown.click(LauncherWindow::acceptX, LauncherWindow::acceptY);
        ASSERT_TRUE(shown.waitFor(Look::Notice)) << readFile(lastOutput());
        shown.screenshot("identity-mismatch");
        shown.click(LauncherWindow::noticeX, LauncherWindow::noticeY);
        ASSERT_TRUE(shown.waitFor(Look::Play));
        shown.click(619, 20);  // close
    }
    EXPECT_EQ(session->exitCode(), 0) << readFile(lastOutput());
    EXPECT_EQ(contents(installed), before);
    EXPECT_EQ(revisionOf(installed), revisionOf(first));
    const fs::path versions = home / "Library/Application Support/Brinewood Test Builds/Versions";
    EXPECT_FALSE(fs::exists(versions / other)) << "no save was carried over to the refused release";
    const fs::path state = stateDirectory(fs::canonical(installed));
    EXPECT_FALSE(fs::exists(state / "stage.app"));
    EXPECT_TRUE(starts().empty());
}

// The quick check after a successful update fails (here the channel turns
// unreadable while the update runs, as when the service goes away): the updated
// game is not started, and the window waits for the player.
TEST_F(EndToEnd, AnUpdateWhoseQuickCheckFailsDoesNotStartTheGame) {
    const fs::path first = makeRelease("release-1", "1.0");
    publish(first);
    const fs::path installed = games / "Brinewood Remastered.app";
    installCopy(first, installed);
    const fs::path second = makeRelease("release-2", "2.0", {"--files", "9"});
    publish(second);
    auto session = launch({updater(installed).string(), "--root", installed.string(), "--update"});
    {
        auto shown = window();
        ASSERT_TRUE(shown.found()) << readFile(lastOutput());
        ASSERT_TRUE(shown.waitFor(Look::Question)) << readFile(lastOutput());
        writeFile(fs::path(BWD_SERVICE_DIR) / "www/updates/macos/latest.json", "not a channel");
        shown.click(LauncherWindow::acceptX, LauncherWindow::acceptY);
        ASSERT_TRUE(shown.waitFor(Look::Play)) << readFile(lastOutput());
        shown.screenshot("updated-but-check-failed");
        EXPECT_EQ(revisionOf(installed), revisionOf(second));
        shown.click(619, 20);  // close
    }
    EXPECT_EQ(session->exitCode(), 0) << readFile(lastOutput());
    EXPECT_TRUE(starts().empty()) << "the updated game waits for the player";
}

// The service holds other bytes under one content's name: the attempt ends with
// the sentence for a damaged file, not with the advice to resume, and so does the
// next attempt; the game stays as it was.
TEST_F(EndToEnd, AReleaseWithADamagedContentIsToldAsSuchOnEveryAttempt) {
    const fs::path first = makeRelease("release-1", "1.0");
    publish(first);
    const fs::path installed = games / "Brinewood Remastered.app";
    installCopy(first, installed);
    const fs::path second = makeRelease("release-2", "2.0", {"--files", "9"});
    publish(second);
    const auto old = contents(first);
    std::string changed;
    for (const std::string& digest : contents(second))
        if (!old.count(digest)) changed = digest;
    ASSERT_FALSE(changed.empty());
    // The blob that content travels in, as the published manifest names it.
    const fs::path www = fs::path(BWD_SERVICE_DIR) / "www";
    const std::string key = SecretKey::read(fs::path(settings::devKeyDirectory) / "release.key").publicKeyHex();
    const nlohmann::json channel = envelope(readFile(www / "updates/macos/latest.json"), key);
    const nlohmann::json manifest =
        envelope(readFile(www / "updates/manifests" / channel.at("manifest").get<std::string>()), key);
    fs::path blob;
    for (const ManifestEntry& entry : manifestEntries(manifest))
        if (entry.sha256 == changed) blob = www / "updates/blobs" / (entry.zstd ? entry.zstd->sha256 : entry.sha256);
    ASSERT_FALSE(blob.empty());
    // Other cases publish the same contents: the blob is put back however this one ends.
    struct Damaged {
        fs::path blob;
        std::string original;
        ~Damaged() { writeFile(blob, original); }
    } damaged{blob, {}};
    damaged.original = readFile(damaged.blob);
    std::string flipped = damaged.original;
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x5a);
    writeFile(damaged.blob, flipped);

    auto session = launch({updater(installed).string(), "--root", installed.string()});
    {
        auto shown = window();
        ASSERT_TRUE(shown.found()) << readFile(lastOutput());
        for (int attempt = 1; attempt <= 2; ++attempt) {
            ASSERT_TRUE(shown.waitFor(Look::Play)) << attempt << ": " << readFile(lastOutput());
            shown.click(LauncherWindow::updateX, LauncherWindow::updateY);
            ASSERT_TRUE(shown.waitFor(Look::Question)) << attempt << ": " << readFile(lastOutput());
            shown.click(LauncherWindow::acceptX, LauncherWindow::acceptY);
            ASSERT_TRUE(shown.waitFor(Look::Notice)) << attempt << ": " << readFile(lastOutput());
            if (attempt == 1) shown.screenshot("damaged-content");
            shown.click(LauncherWindow::noticeX, LauncherWindow::noticeY);
        }
        ASSERT_TRUE(shown.waitFor(Look::Play));
        shown.click(619, 20);  // close
    }
    EXPECT_EQ(session->exitCode(), 0) << readFile(lastOutput());
    const std::string output = readFile(lastOutput());
    const std::string notice =
        "Notice: The update service sent a damaged file. Try again later; your current game is unchanged.\n";
    const std::size_t once = output.find(notice);
    ASSERT_NE(once, std::string::npos) << output;
    EXPECT_NE(output.find(notice, once + 1), std::string::npos) << "the second attempt: " << output;
    EXPECT_EQ(output.find("Open the updater to resume"), std::string::npos) << output;
    EXPECT_EQ(contents(installed), old);
    EXPECT_EQ(revisionOf(installed), revisionOf(first));
    EXPECT_TRUE(starts().empty());
}

// Without the X core fonts the message box of a fatal error failed without a trace;
// with what setup installs it appears, and the text also goes to standard error.
TEST_F(EndToEnd, AFatalErrorShowsItsMessageBoxOnABareDisplay) {
    auto failing = launch({launcherProgram().string(), "--bogus"});
    ASSERT_TRUE(dismissMessageBox(display_, temp.path(), "fatal-error-box"));
    EXPECT_EQ(failing->exitCode(), 1);
    EXPECT_NE(readFile(lastOutput()).find("Unknown updater argument.\n"), std::string::npos) << readFile(lastOutput());
}

}  // namespace bwd::testing
