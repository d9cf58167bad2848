// What the command line asks of a session: play at once, play only when up to date,
// one update attempt at once; and a session on a read-only volume.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "core/locations.hpp"
#include "e2e_fixture.hpp"
#include "support/app_identity.hpp"
#include "support/mount.hpp"
#include "support/needs_root.hpp"
#include "support/strace.hpp"

namespace bwd::testing {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int closeX = 619, closeY = 20;

// The arguments of the running program whose executable lies below `folder`; empty
// when none runs.
std::vector<std::string> argumentsOfProgramIn(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code error;
        const fs::path program = fs::read_symlink(entry.path() / "exe", error);
        if (error || !program.string().starts_with(folder.string() + "/")) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        std::vector<std::string> arguments;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find('\0', at);
            arguments.push_back(text.substr(at, end - at));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return arguments;
    }
    return {};
}

}  // namespace

// "--rollback" without "--root": the launcher finds the game, and its helper gets
// the restore to run itself ("--rollback-helper"), never a request to hand it on
// again; "--launch" and "--quiet-start" travel with it.
TEST_F(EndToEnd, ARollbackWithoutRootReachesTheHelperAsItsOwnRestore) {
    const fs::path installed = games / "Brinewood Remastered.app";
    installCopy(makeRelease("release-2", "2.0"), installed);
    const fs::path state = stateDirectory(fs::canonical(installed));
    const std::string backup = "backup-1700000000000000";
    makeGame(state / backup, {"--version", "1.0"});
    writeFile(installedRecordFile(state), json{{"backup", backup}, {"revision", revisionOf(installed)}, {"sequence", 2}}.dump());
    const fs::path support = home / "Library/Application Support/Brinewood Test Builds";
    writeFile(support / "launcher.json", json{{"installation", fs::canonical(installed).string()}}.dump());

    auto launcher = launch({launcherProgram().string(), "--rollback", "--launch", "--quiet-start"});
    EXPECT_EQ(launcher->exitCode(), 0) << readFile(lastOutput());
    auto shown = window();
    ASSERT_TRUE(shown.found()) << readFile(lastOutput());
    ASSERT_TRUE(shown.waitFor(Look::Question)) << readFile(lastOutput());
    const std::vector<std::string> arguments = argumentsOfProgramIn(support / "Updater/Helpers");
    ASSERT_FALSE(arguments.empty()) << "the helper runs the restore";
    const auto has = [&](const char* argument) {
        return std::find(arguments.begin(), arguments.end(), argument) != arguments.end();
    };
    for (const char* passed : {"--rollback-helper", "--launch", "--quiet-start"}) EXPECT_TRUE(has(passed)) << passed;
    for (const char* never : {"--handoff", "--rollback"}) EXPECT_FALSE(has(never)) << never;
    shown.click(465, 452);  // Cancel
    EXPECT_TRUE(shown.waitFor(Look::Gone));
    EXPECT_EQ(revisionOf(installed), json::parse(readFile(installedRecordFile(state)))["revision"]);
}

// "--play" alone never asks the service anything: the game starts without a single
// network connection (traced at the system-call level).
TEST_F(EndToEnd, PlayWithoutAutoStartsTheGameWithoutNetworkAccess) {
    const fs::path installed = games / "Brinewood Remastered.app";
    installCopy(makeRelease("release-1", "1.0"), installed);
    const fs::path trace = temp / "connect.trace";
    auto session = launch(traced({"-e", "trace=connect", "-o", trace.string()},
                                 {updater(installed).string(), "--root", installed.string(), "--play"}));
    EXPECT_EQ(session->exitCode(), 3) << readFile(lastOutput());
    EXPECT_EQ(starts().size(), 1u);
    EXPECT_EQ(readFile(trace).find("AF_INET"), std::string::npos) << readFile(trace);
}

// "--play --auto" starts the game at once only when the quick check finds the
// installed release current; with another release published, or none, the window
// waits for the player.
TEST_F(EndToEnd, PlayWithAutoStartsOnlyAnUpToDateGame) {
    const fs::path first = makeRelease("release-1", "1.0");
    publish(first);
    const fs::path installed = games / "Brinewood Remastered.app";
    installCopy(first, installed);
    auto upToDate = launch({updater(installed).string(), "--root", installed.string(), "--play", "--auto"});
    EXPECT_EQ(upToDate->exitCode(), 3) << readFile(lastOutput());
    ASSERT_EQ(starts().size(), 1u);

    publish(makeRelease("release-2", "2.0", {"--files", "9"}));
    auto waiting = launch({updater(installed).string(), "--root", installed.string(), "--play", "--auto"});
    {
        auto shown = window();
        ASSERT_TRUE(shown.found()) << readFile(lastOutput());
        ASSERT_TRUE(shown.waitFor(Look::Play));
        shown.screenshot("play-auto-update-available");
        shown.click(closeX, closeY);
    }
    EXPECT_EQ(waiting->exitCode(), 0) << readFile(lastOutput());
    EXPECT_EQ(starts().size(), 1u) << "with an update available the player decides";
    EXPECT_EQ(revisionOf(installed), revisionOf(first));
}

// The game inherits no descriptor of the launcher: not its locks, not libcurl's
// sockets (used by the quick check just before), not the sound file.
TEST_F(EndToEnd, TheGameStartsWithOnlyTheStandardDescriptors) {
    const fs::path first = makeRelease("release-1", "1.0");
    publish(first);
    const fs::path installed = games / "Brinewood Remastered.app";
    installCopy(first, installed);
    auto session = launch({updater(installed).string(), "--root", installed.string(), "--play", "--auto"});
    EXPECT_EQ(session->exitCode(), 3) << readFile(lastOutput());
    ASSERT_EQ(starts().size(), 1u);
    EXPECT_EQ(json::parse(starts()[0])["descriptors"], json::array({0, 1, 2})) << starts()[0];
}

// "--update" makes one attempt without a click; answering Back leaves the window
// waiting for the player and the installation as it was.
TEST_F(EndToEnd, UpdateRunsOneAttemptAtOnce) {
    const fs::path first = makeRelease("release-1", "1.0");
    publish(first);
    const fs::path installed = games / "Brinewood Remastered.app";
    installCopy(first, installed);
    publish(makeRelease("release-2", "2.0", {"--files", "9"}));
    auto session = launch({updater(installed).string(), "--root", installed.string(), "--update"});
    {
        auto shown = window();
        ASSERT_TRUE(shown.found()) << readFile(lastOutput());
        ASSERT_TRUE(shown.waitFor(Look::Question)) << readFile(lastOutput());
        shown.click(465, 452);  // Back
        ASSERT_TRUE(shown.waitFor(Look::Play));
        shown.click(closeX, closeY);
    }
    EXPECT_EQ(session->exitCode(), 0) << readFile(lastOutput());
    EXPECT_EQ(revisionOf(installed), revisionOf(first));
    EXPECT_TRUE(starts().empty());
}

// On a read-only volume the game still plays; Update explains why it cannot.
TEST_F(EndToEnd, AReadOnlyInstallationPlaysAndRefusesUpdates) {
    SKIP_UNLESS_ROOT("needs root to bind-mount a folder");
    const fs::path folder = temp / "volume-source";
    installCopy(makeRelease("release-1", "1.0"), folder / "Brinewood Remastered.app");
    ScopedMount volume(folder, temp / "volume");
    volume.setReadOnly(true);
    const fs::path installed = temp / "volume/Brinewood Remastered.app";
    auto session = launch({updater(installed).string(), "--root", installed.string()});
    {
        auto shown = window();
        ASSERT_TRUE(shown.found()) << readFile(lastOutput());
        ASSERT_TRUE(shown.waitFor(Look::Play));
        shown.screenshot("read-only");
        shown.click(LauncherWindow::updateX, LauncherWindow::updateY);
        ASSERT_TRUE(shown.waitFor(Look::Notice));
        shown.screenshot("read-only-update");
        shown.click(LauncherWindow::noticeX, LauncherWindow::noticeY);
        ASSERT_TRUE(shown.waitFor(Look::Play));
        shown.click(LauncherWindow::playX, LauncherWindow::playY);
    }
    EXPECT_EQ(session->exitCode(), 3) << readFile(lastOutput());
    EXPECT_EQ(starts().size(), 1u);
}

}  // namespace bwd::testing
