/*
 * Pins down two jobs of the instance code: naming things for cached updater helpers, and finding
 * an app that already runs. The naming tests work on a throwaway folder and home. The search tests
 * start real processes from copies of one small program laid out as app bundles, then compare the
 * path runningInstance returns with the bundle each was started from. Since the search looks at
 * live processes, each such test runs its body in a child under a separate user id and sends the
 * answer back as text through a pipe. Switching user needs root, so these tests skip without it.
 */
#include "core/instance.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "core/locations.hpp"
#include "fs/hash.hpp"
#include "support/errors.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"
#include "support/needs_root.hpp"

namespace bwd {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::errorOf;
using testing::Child;
using testing::ScopedHome;
using testing::TempDir;
using testing::writeFile;

class InstanceTest : public ::testing::Test {
protected:
    // Must stay above home, whose initializer uses it; members are built in declaration order and
    // destroyed in reverse.
    TempDir temp;
    ScopedHome home{temp / "home"};
};

TEST_F(InstanceTest, HelpersLiveInTheUserUpdaterFolder) {
    EXPECT_EQ(helpersDirectory(), temp / "home/Library/Application Support/Brinewood Test Builds/Updater/Helpers");
}

TEST_F(InstanceTest, CachedHelperPathAcceptsOnlyALowercaseHexIdentity) {
    const fs::path helpers = temp / "Helpers";
    const std::string good(64, 'e');
    struct Case {
        const char* name;
        std::string identity;
    };
    // Each entry breaks one rule of 64 lowercase hex digits. The path step is 61 + 3 = 64
    // characters long, so a length check alone would let it through and the name could climb out
    // of the helper folder.
    const Case bad[] = {
        {"uppercase", std::string(64, 'E')},
        {"63 characters", std::string(63, 'e')},
        {"65 characters", std::string(65, 'e')},
        {"not hexadecimal", std::string(63, 'e') + "g"},
        {"path step", std::string(61, 'e') + "/.."},
        {"empty", ""},
    };
    for (const Case& c : bad)
        EXPECT_EQ(errorOf([&] { cachedHelperPath(helpers, c.identity); }), "Invalid cached updater identity.") << c.name;
    EXPECT_EQ(cachedHelperPath(helpers, good), helpers / ("helper-" + good) / "Brinewood Remastered Launcher.app");
}

TEST_F(InstanceTest, CachedHelperPathRefusesAHelperFolderThatIsALink) {
    const fs::path helpers = temp / "Helpers";
    const std::string identity(64, '0');
    fs::create_directories(helpers);
    // The link points at a real folder, so the refusal comes from its being a link and not from a
    // missing target.
    fs::create_directories(temp / "elsewhere");
    fs::create_directory_symlink(temp / "elsewhere", helpers / ("helper-" + identity));
    EXPECT_EQ(errorOf([&] { cachedHelperPath(helpers, identity); }), "Unsafe cached updater folder.");
}

TEST_F(InstanceTest, HelperIdentityCoversTheExecutableAndTheBundleRecord) {
    const fs::path app = temp / "Launcher.app";
    const fs::path program = app / "Contents/MacOS/bwd-updater";
    writeFile(program, "program");
    writeFile(app / "Contents/Resources/bundle.json", "{}");
    const std::string identity = helperIdentity(program, app);
    // The identity is a hash over two hex digests joined as text, 64 + 64 = 128 characters, with
    // the program first. Swapping the order or hashing the raw contents would give existing
    // helpers a new identity.
    EXPECT_EQ(identity, sha256Hex(sha256Hex("program") + sha256Hex("{}")));

    writeFile(app / "Contents/Resources/bundle.json", R"({"other":1})");
    EXPECT_NE(helperIdentity(program, app), identity) << "a different bundle record must get its own helper";
    // The first record is put back so that the next inequality can come only from the changed
    // program.
    writeFile(app / "Contents/Resources/bundle.json", "{}");
    writeFile(program, "new build");
    EXPECT_NE(helperIdentity(program, app), identity) << "a new build must get its own helper";
}

TEST_F(InstanceTest, ReadyMarkerNamesAreRandomAndWellFormed) {
    const std::string first = readyMarkerName();
    const std::string second = readyMarkerName();
    EXPECT_TRUE(std::regex_match(first, std::regex("ready-[0-9a-f]{24}"))) << first;
    EXPECT_NE(first, second);
}

TEST_F(InstanceTest, HelperCopyNamesCarryTheCurrentTimeInMicroseconds) {
    // Taken before the call, so it is a lower bound for the stamp in the name.
    const auto before = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const std::string name = helperCopyName();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(name, match, std::regex("helper-copy-([0-9]+)"))) << name;
    const long long stamp = std::stoll(match[1]);
    EXPECT_GE(stamp, before);
    // The upper bound leaves 60 seconds (60,000,000 microseconds) for a slow machine, yet still
    // catches a stamp in another unit: nanoseconds would be about a thousand times too large,
    // milliseconds would fall below the lower bound.
    EXPECT_LT(stamp, before + 60'000'000);
}

// Runs body in a child process under a user id of its own, so that the running apps
// it sees are only those it starts itself; returns body's text. Everything it
// started dies with its process group.
std::string asIsolatedUser(const std::function<std::string()>& body) {
    int result[2];
    // Close-on-exec keeps the write end out of programs that body starts. One that inherited it
    // could hold the pipe open and keep the read loop below waiting for its end.
    if (::pipe2(result, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // A user of its own for every call, so that no case sees another one's programs.
    static unsigned calls = 0;
    // Computed in the parent, so the counter advances from call to call. With pid 1234 and calls
    // at 2 this gives 200000 + 1234 * 16 + 2 = 219746. The ids stay within 200000 to 999999, and
    // one test process repeats an id after 16 calls.
    const uid_t user = 200000 + static_cast<uid_t>(::getpid() % 50000) * 16 + (calls++ % 16);
    Child child([&] {
        ::close(result[0]);
        // The new process group is what the final kill addresses. The user id changes last,
        // because dropping it first would take away the right to change the groups.
        if (::setpgid(0, 0) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)
            return 2;
        const std::string text = body();
        // A short write counts as failure, so a cut-off answer cannot pass for a real one. The
        // parent sees the code 3, or 2 if the change of user failed.
        return ::write(result[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 3;
    });
    ::close(result[1]);
    std::string text;
    char buffer[4096];
    // Reads until every write end is closed, which is why the parent closed its own copy first. An
    // interrupted read is tried again; another error ends the loop with what has arrived.
    for (ssize_t got; (got = ::read(result[0], buffer, sizeof buffer)) != 0;) {
        if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
        else if (errno != EINTR) break;
    }
    ::close(result[0]);
    // Waiting comes after draining the pipe; the other way round, a child with more text than the
    // pipe holds would block in write and never exit.
    const int code = child.exitCode();
    ::kill(-child.pid(), SIGKILL);
    if (code != 0) throw std::runtime_error("isolated child failed with " + std::to_string(code));
    return text;
}

// The programs one case started, killed and reaped when the case ends: a program
// that is only killed may still be listed while the next case looks.
class Started {
public:
    Started() = default;
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;
    ~Started() {
        for (const pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            // Only the parent can reap a process, so this object must live in the process that
            // called start. The loop repeats only when a signal interrupts the wait.
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    void add(pid_t pid) { pids_.push_back(pid); }

private:
    std::vector<pid_t> pids_;
};

// Starts a program with one argument and waits until it really runs it.
pid_t start(const fs::path& program, const char* argument) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const char* argv[] = {program.c_str(), argument, nullptr};
        ::execv(program.c_str(), const_cast<char**>(argv));
        // Reached only if execv fails. Leaving through _exit keeps the forked copy from running
        // the test program's exit handlers or going on with its tests.
        _exit(127);
    }
    // Right after fork the child still shows the test program as its executable, so a search made
    // too early would miss it. The wait lasts at most 500 * 10 ms = 5 s, and the pid is returned
    // even if the match never came.
    for (int i = 0; i < 500; ++i) {
        std::error_code error;
        // The kernel reports the resolved path, so a program named through a link would never
        // match here. A failed read yields an empty path and counts as not yet.
        if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == program) break;
        std::this_thread::sleep_for(10ms);
    }
    return pid;
}

class RunningInstanceTest : public InstanceTest {
protected:
    void SetUp() override {
        // The isolated user is neither owner nor group member, so it needs read and execute rights
        // for others to reach the programs in this folder.
        fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        for (const char* app : {"X.app", "Y.app", "Z.app"}) {
            for (const char* name : {"bwd-updater", "BWDGame"}) {
                fs::create_directories(temp / app / "Contents/MacOS");
                // A real copy is needed: through a link, the kernel would report the path of sleep
                // itself and not one inside the bundle.
                fs::copy_file("/bin/sleep", temp / app / "Contents/MacOS" / name);
            }
        }
        fs::create_directory_symlink(temp / "X.app", temp / "Link to X.app");
    }
};

TEST_F(RunningInstanceTest, FindsTheRunningAppOfTheRootBeforeAnyOtherUpdater) {
    SKIP_UNLESS_ROOT("needs root to run processes as a user of their own");
    struct Case {
        const char* name;
        std::vector<std::string> running;  // programs started in this order
        std::string root;
        // Relative to the temp folder, like root; empty means that no instance is expected.
        std::string found;
    };
    const Case cases[] = {
        {"the game of the root runs", {"X.app/Contents/MacOS/BWDGame"}, "X.app", "X.app"},
        {"the updater of the root runs", {"X.app/Contents/MacOS/bwd-updater"}, "X.app", "X.app"},
        {"root named through a link", {"X.app/Contents/MacOS/BWDGame"}, "Link to X.app", "X.app"},
        {"exact match wins over a later updater",
         {"X.app/Contents/MacOS/BWDGame", "Y.app/Contents/MacOS/bwd-updater"},
         "X.app",
         "X.app"},
        {"exact match wins over an earlier updater",
         {"Y.app/Contents/MacOS/bwd-updater", "X.app/Contents/MacOS/BWDGame"},
         "X.app",
         "X.app"},
        {"another app's updater when the root does not run", {"Y.app/Contents/MacOS/bwd-updater"}, "X.app", "Y.app"},
        {"another app's game is no instance", {"Y.app/Contents/MacOS/BWDGame"}, "X.app", ""},
        {"nothing runs", {}, "X.app", ""},
    };
    for (const Case& c : cases) {
        const std::string found = asIsolatedUser([&] {
            // Lives inside the child, so the programs are killed and reaped there, after the
            // return value has been computed.
            Started started;
            for (const auto& program : c.running) started.add(start(temp / program, "30"));
            return runningInstance(temp / c.root).string();
        });
        // The empty case is compared as an empty string, since joining it to temp would give the
        // temp folder's path.
        EXPECT_EQ(found, c.found.empty() ? "" : (temp / c.found).string()) << c.name;
    }
}

TEST_F(RunningInstanceTest, IgnoresAProgramThatHasEnded) {
    SKIP_UNLESS_ROOT("needs root to run processes as a user of their own");
    const std::string found = asIsolatedUser([&] {
        Started started;
        // With the argument 0 the program ends at once, perhaps before start has seen it; start
        // then uses up its 5 s and still returns the pid.
        const pid_t pid = start(temp / "X.app/Contents/MacOS/bwd-updater", "0");
        started.add(pid);
        // Left unreaped: it stays in the process table as a zombie.
        const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
        for (int i = 0; i < 500; ++i) {
            std::ifstream in(stat);
            std::string line;
            std::getline(in, line);
            // In this file the state letter follows the command name in parentheses, so the
            // closing parenthesis ties the Z to the state field.
            if (line.find(") Z ") != std::string::npos) break;
            std::this_thread::sleep_for(10ms);
        }
        return runningInstance(temp / "X.app").string();
    });
    EXPECT_EQ(found, "");
}

TEST_F(RunningInstanceTest, ActivatesOnlyWhenAnotherInstanceRuns) {
    SKIP_UNLESS_ROOT("needs root to run processes as a user of their own");
    const std::string answers = asIsolatedUser([&] {
        Started started;
        // Asked before anything runs, this must add 0; the same call after the game has started
        // must add 1, which makes 01.
        std::string text = activateRunningInstance(temp / "X.app") ? "1" : "0";
        started.add(start(temp / "X.app/Contents/MacOS/BWDGame", "30"));
        text += activateRunningInstance(temp / "X.app") ? "1" : "0";
        return text;
    });
    EXPECT_EQ(answers, "01");
}

}  // namespace
}  // namespace bwd
