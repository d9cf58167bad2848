// The next version prepared while the game runs: the session that started the game
// downloads and stages it in the background, and the next start switches to it
// without asking the service for any content.

#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "core/locations.hpp"
#include "e2e_fixture.hpp"
#include "engine/file_record.hpp"

namespace bwd::testing {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json identity(const fs::path& app) { return json::parse(readFile(app / "Contents/Resources/release.json")); }

// The service's contents, moved out of its reach for as long as this lives: a
// request for any of them fails, which the update would report.
class ContentsWithdrawn {
public:
    ContentsWithdrawn(fs::path blobs, fs::path aside) : blobs_(std::move(blobs)), aside_(std::move(aside)) {
        fs::rename(blobs_, aside_);
        fs::create_directories(blobs_);
    }
    ~ContentsWithdrawn() {
        std::error_code error;
        fs::remove_all(blobs_, error);
        fs::rename(aside_, blobs_, error);
    }

private:
    fs::path blobs_;
    fs::path aside_;
};

bool running(const Child& child) {
    siginfo_t info{};
    return ::waitid(P_PID, child.pid(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

}  // namespace

TEST_F(EndToEnd, TheNextVersionIsPreparedWhileTheGameRunsAndTheNextStartSwitchesWithoutADownload) {
    const fs::path gameMayEnd = temp / "game-may-end";
    const fs::path first = makeRelease("release-1", "1.0", {"--wait-for", gameMayEnd.string()});
    publish(first);
    const fs::path installed = games / "Brinewood Remastered.app";
    installCopy(first, installed);
    const fs::path second = makeRelease("release-2", "2.0", {"--wait-for", gameMayEnd.string(), "--files", "9"});
    publish(second);
    std::set<std::string> changed;
    const auto before = contents(first);
    for (const std::string& digest : contents(second))
        if (!before.count(digest)) changed.insert(digest);
    ASSERT_FALSE(changed.empty());

    const fs::path state = stateDirectory(fs::canonical(installed));
    // The player opens the game, whose check finds 2.0, and plays anyway. ("--play"
    // alone would start the game without a single connection, and nothing would be
    // prepared.)
    auto playing = launch({updater(installed).string(), "--root", installed.string(), "--auto", "--quiet-start"});
    const fs::path playingOutput = lastOutput();
    {
        auto shown = window();
        ASSERT_TRUE(shown.found()) << readFile(playingOutput);
        ASSERT_TRUE(shown.waitFor(Look::Play)) << readFile(playingOutput);
        const auto checked = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!shown.showsUpdateBadge() && std::chrono::steady_clock::now() < checked)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(shown.showsUpdateBadge()) << readFile(playingOutput);
        // The first click turns Play into "Update available - Play anyway?"; the
        // second, far from the first so that it is never half of a double click
        // (which never confirms), plays.
        const std::string plain = shown.band(LauncherWindow::playY - 12, 24);
        shown.click(LauncherWindow::playX - 150, LauncherWindow::playY);
        const auto asked = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (shown.band(LauncherWindow::playY - 12, 24) == plain && std::chrono::steady_clock::now() < asked)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        shown.click(LauncherWindow::playX + 150, LauncherWindow::playY);
    }
    ASSERT_TRUE(awaitStarts(1)) << readFile(playingOutput);
    // The event itself: the ready record, written once the stage of 2.0 is complete
    // and verified. Bounded only so that a broken build ends.
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!fs::exists(state / "ready.json") && running(*playing) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(state / "ready.json")) << readFile(playingOutput);
    EXPECT_TRUE(running(*playing)) << "the game still runs";
    EXPECT_EQ(cachedBlobs(), changed) << "the service was asked for what changed, once, while the game ran";
    EXPECT_EQ(identity(installed)["version"], "1.0") << "nothing is switched while the game runs";

    // From here on the service has no content to give.
    const fs::path blobs = fs::path(BWD_SERVICE_DIR) / "www/updates/blobs";
    ContentsWithdrawn withdrawn(blobs, temp / "blobs-withdrawn");

    writeFile(gameMayEnd, "");
    EXPECT_EQ(playing->exitCode(), 3) << "the game's exit status is the updater's: " << readFile(playingOutput);
    EXPECT_TRUE(fs::exists(state / "ready.json")) << "the ready version outlives its session";

    ASSERT_NO_FATAL_FAILURE(updateThroughWindow(installed, "ready-question"));
    EXPECT_EQ(identity(installed)["revision"], identity(second)["revision"]);
    EXPECT_EQ(contents(installed), contents(second));
    EXPECT_EQ(starts().size(), 2u) << "the switch to 2.0 started the game";
    EXPECT_EQ(cachedBlobs(), changed);
    EXPECT_FALSE(fs::exists(state / "ready.json"));
    EXPECT_FALSE(fs::exists(state / "ready.app"));
    // The stage's record of its files came along and is the installation's now: the
    // next update's plan takes the digests from it instead of reading the game again.
    const FileRecord record = readFileRecord(state / "installed-files");
    EXPECT_FALSE(record.empty());
    for (const auto& [path, recorded] : record)
        EXPECT_EQ(recordedDigest(record, installed, path), recorded.sha256) << path;
}

}  // namespace bwd::testing
