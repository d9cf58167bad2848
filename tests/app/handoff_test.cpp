// The handoff to the cached helper with the built program: what the helper holds,
// how a damaged one is replaced, how a helper that cannot start is reported, and
// that a downloaded launcher opens one window however often it is started.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "fs/paths.hpp"
#include "launcher_run.hpp"
#include "support/mount.hpp"
#include "platform/platform.hpp"
#include "support/temp_dir.hpp"

namespace bwd::testing {
namespace fs = std::filesystem;
namespace {

fs::path helpersOf(const fs::path& home) {
    return home / "Library/Application Support/Brinewood Test Builds/Updater/Helpers";
}

// The running processes whose program lies in a helper of this HOME.
std::vector<pid_t> helperProcesses(const fs::path& home) {
    std::vector<pid_t> found;
    std::error_code error;
    const fs::path helpers = fs::weakly_canonical(helpersOf(home), error);
    for (const auto& app : os::runningApplications())
        if (inside(app.bundle, helpers)) found.push_back(app.pid);
    return found;
}

// Waits for the end of a process that is not our child (the helper is detached).
void waitForEnd(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return;  // already gone
    pollfd ended{fd, POLLIN, 0};
    while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(fd);
}

void waitForHelpers(const fs::path& home) {
    for (const pid_t pid : helperProcesses(home)) waitForEnd(pid);
}

// The "helper-" folders and the bytes of every file in them.
std::pair<std::size_t, std::uintmax_t> helperFolders(const fs::path& home) {
    std::size_t folders = 0;
    std::uintmax_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(helpersOf(home))) {
        if (entry.path().filename().string().rfind("helper-", 0) != 0) continue;
        ++folders;
        for (const auto& file : fs::recursive_directory_iterator(entry.path()))
            if (fs::is_regular_file(fs::symlink_status(file.path()))) bytes += fs::file_size(file.path());
    }
    return {folders, bytes};
}

// The bytes of the updater's own parts in an app: executable, bundle record, window resources.
std::uintmax_t updaterParts(const fs::path& app) {
    std::uintmax_t bytes = fs::file_size(updater(app)) +
                           fs::file_size(app / "Contents/Resources/bundle.json");
    for (const auto& file : fs::recursive_directory_iterator(app / "Contents/Resources/ui"))
        if (fs::is_regular_file(file.path())) bytes += fs::file_size(file.path());
    return bytes;
}

class HandoffTest : public ::testing::Test {
protected:
    ~HandoffTest() override { waitForHelpers(home); }

    // Hands the game to its helper to play, and waits until the helper has ended.
    int play(const fs::path& game) {
        const int code = runToEnd({updater(game).string(), "--root", game.string(),
                                   "--handoff", "--play"},
                                  headless(home), output);
        waitForHelpers(home);
        return code;
    }

    TempDir temp;
    fs::path home = temp / "home";
    fs::path output = temp / "output.txt";
    fs::path log = temp / "game.log";
};

TEST_F(HandoffTest, TheHelperHoldsTheUpdaterNotTheGameAndOnlyTheHelperInUseStays) {
    const fs::path game = temp / "games/Brinewood Remastered.app";
    makeGame(game, {"--log", log.string()});
    // A large data file of the game (sparse: only its size matters here).
    { std::ofstream(game / "Contents/Resources/Data/large.bin"); }
    fs::resize_file(game / "Contents/Resources/Data/large.bin", 500u << 20);

    ASSERT_EQ(play(game), 0) << readFile(output);
    EXPECT_EQ(gameStarts(log).size(), 1u) << readFile(output);
    const auto [folders, bytes] = helperFolders(home);
    EXPECT_EQ(folders, 1u);
    EXPECT_EQ(bytes, updaterParts(game)) << "the helper holds the updater's parts only";
    // Besides the executable (tens of megabytes in a build with debug information),
    // the window's resources are all it copies.
    EXPECT_LT(bytes - fs::file_size(updater(game)), 10u << 20);

    // Another updater build (other bytes in its executable) gets a helper of its own;
    // the first one, which no process runs any more, goes.
    {
        std::ofstream program(updater(game), std::ios::app | std::ios::binary);
        program << "another build";
    }
    ASSERT_EQ(play(game), 0) << readFile(output);
    EXPECT_EQ(gameStarts(log).size(), 2u) << readFile(output);
    EXPECT_EQ(helperFolders(home).first, 1u) << "the helper of the older build stays";
}

TEST_F(HandoffTest, ADamagedHelperIsCopiedAgainAndTheWindowOpens) {
    const fs::path game = temp / "games/Brinewood Remastered.app";
    makeGame(game, {"--log", log.string()});
    ASSERT_EQ(play(game), 0) << readFile(output);
    ASSERT_EQ(gameStarts(log).size(), 1u) << readFile(output);

    fs::path font;
    for (const auto& entry : fs::recursive_directory_iterator(helpersOf(home)))
        if (entry.path().filename() == "game.ttf") font = entry.path();
    ASSERT_FALSE(font.empty());
    fs::resize_file(font, 0);  // what a power loss during the copy leaves

    ASSERT_EQ(play(game), 0) << readFile(output);
    EXPECT_EQ(gameStarts(log).size(), 2u) << "the window did not open: " << readFile(output);
    EXPECT_EQ(readFile(font), readFile(game / "Contents/Resources/ui/game.ttf"));
    EXPECT_EQ(helperFolders(home).first, 1u);
}

TEST_F(HandoffTest, AHelperThatCannotStartIsReportedAndTheLauncherFails) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a noexec tmpfs";
    const fs::path game = temp / "games/Brinewood Remastered.app";
    makeGame(game, {"--log", log.string()});
    const ScopedMount noexec = ScopedMount::noExec(home);
    struct Case {
        const char* name;
        std::string home;
        std::string message;
    };
    const Case cases[] = {
        {"HOME on a volume that allows no programs", home.string(),
         "The updater could not start from your user folder. Allow programs to run there, then reopen the game.\n"},
        {"a relative HOME", "home", "Cannot locate home folder.\n"},
    };
    for (const Case& c : cases) {
        Environment environment = headless(home);
        environment.front().second = c.home;
        const int code = runToEnd({updater(game).string(), "--root", game.string(),
                                   "--handoff", "--play"},
                                  environment, output);
        EXPECT_EQ(code, 1) << c.name;
        EXPECT_EQ(readFile(output), c.message) << c.name;
    }
    EXPECT_TRUE(gameStarts(log).empty());
}

TEST_F(HandoffTest, ASecondStartOfADownloadedLauncherRaisesTheFirstWindow) {
    const fs::path downloaded = temp / "Downloads/Brinewood Remastered Launcher.app";
    fs::create_directories(downloaded.parent_path());
    fs::copy(launcherApp(), downloaded, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const fs::path program = updater(downloaded);

    ASSERT_EQ(runToEnd({program.string()}, headless(home), output), 0) << readFile(output);
    const auto first = helperProcesses(home);
    ASSERT_EQ(first.size(), 1u) << "the first start shows no window";
    EXPECT_EQ(runToEnd({program.string()}, headless(home), temp / "second.txt"), 0) << readFile(temp / "second.txt");
    EXPECT_EQ(helperProcesses(home), first) << "a second window was opened";

    for (const pid_t pid : helperProcesses(home)) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace bwd::testing
