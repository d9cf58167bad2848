// A service frozen on a channel past its expiry: the launcher keeps the game
// playable and says its update information is out of date; once the publisher
// refreshes the channel, the release it hid is taken.

#include <bwd/settings.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e_fixture.hpp"
#include "release/envelope.hpp"
#include "release/keys.hpp"
#include "support/app_identity.hpp"

namespace bwd::testing {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The status line's band of the window (statusRect in ui/ui.hpp).
std::string statusBand(LauncherWindow& shown) { return shown.band(700, 22); }

// Waits (a minute at most) until the window's status band shows something other
// than `blank`: the session writes it once the channel has been judged.
std::string awaitStatus(LauncherWindow& shown, const std::string& blank) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < end) {
        const std::string band = statusBand(shown);
        if (!band.empty() && band != blank) return band;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return blank;
}

}  // namespace

TEST_F(EndToEnd, AFrozenChannelPastItsExpiryStillPlaysAndRefreshBringsTheUpdate) {
    const fs::path first = makeRelease("release-1", "1.0");
    publish(first);
    const fs::path installed = games / "Brinewood Remastered.app";
    installCopy(first, installed);
    const fs::path second = makeRelease("release-2", "2.0", {"--files", "9"});
    publish(second);

    // The service goes on serving that channel, validly signed, long past its expiry.
    const SecretKey key = SecretKey::read(fs::path(settings::devKeyDirectory) / "release.key");
    const fs::path channelFile = fs::path(BWD_SERVICE_DIR) / "www/updates/macos/latest.json";
    json frozen = envelope(readFile(channelFile), key.publicKeyHex());
    frozen["expires"] = "2020-01-01T00:00:00Z";
    writeFile(channelFile, signEnvelope(frozen.dump(), key));
    {
        auto session = launch({updater(installed).string(), "--root", installed.string()});
        auto shown = window();
        ASSERT_TRUE(shown.found()) << readFile(lastOutput());
        ASSERT_TRUE(shown.waitFor(Look::Play)) << readFile(lastOutput());
        // A session started for an installation checks nothing before it is asked:
        // the status line is empty until the update attempt has judged the channel.
        const std::string blank = statusBand(shown);
        ASSERT_FALSE(blank.empty());
        shown.click(LauncherWindow::updateX, LauncherWindow::updateY);
        EXPECT_TRUE(awaitStatus(shown, blank) != blank) << "no status line about the stale channel";
        // A status line, no question and no notice: the window is back at its menu.
        ASSERT_TRUE(shown.waitFor(Look::Play)) << readFile(lastOutput());
        shown.screenshot("freshness-out-of-date");
        shown.click(LauncherWindow::playX, LauncherWindow::playY);
        EXPECT_EQ(session->exitCode(), 3) << readFile(lastOutput());
    }
    EXPECT_EQ(starts().size(), 1u) << "the installed game plays";
    EXPECT_EQ(revisionOf(installed), revisionOf(first)) << "nothing of the hidden release was taken";

    const fs::path output = temp / "refresh.txt";
    ASSERT_EQ(runToEnd({publishTool().string(), "refresh", (fs::path(BWD_SERVICE_DIR) / "www").string()},
                       {}, output),
              0)
        << readFile(output);
    ASSERT_NO_FATAL_FAILURE(updateThroughWindow(installed));
    EXPECT_EQ(revisionOf(installed), revisionOf(second));
    EXPECT_EQ(contents(installed), contents(second));
    EXPECT_EQ(starts().size(), 2u) << "the updated game starts at once";
}

}  // namespace bwd::testing
