/*
 * Runs small shell scripts and child processes to pin down what process(), launchApplication(),
 * clearQuarantine() and waitParent() promise their callers. A script lives in the fixture's
 * temporary folder and answers by its exit status or by a file there. Where the test does not wait
 * for the program, the script publishes that file with a rename and awaitFile() picks it up, so no
 * half-written report is read. The waitParent tests work on Child processes whose end and reaping
 * they control.
 */
#include "core/process.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"
#include "support/needs_root.hpp"

namespace bwd {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::awaitFile;
using testing::readFile;
using testing::ScopedHome;
using testing::TempDir;
using testing::writeFile;

// A shell script made executable.
void writeScript(const fs::path& file, const std::string& body) {
    writeFile(file, "#!/bin/sh\n" + body + "\n");
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

// Script text that writes `text` to file in one step.
std::string publish(const fs::path& file, const std::string& text) {
    // The text lands inside double quotes, so the shell expands $$, $0 or $(...) when the script
    // runs, not when it is written. The rename within one folder makes the file appear with its
    // whole content.
    return "printf '%s' \"" + text + "\" > '" + file.string() + ".tmp' && mv '" + file.string() + ".tmp' '" +
           file.string() + "'";
}

class ProcessTest : public ::testing::Test {
protected:
    // Must be declared before home, whose initialiser uses it; destruction then runs the other way
    // round.
    TempDir temp;
    ScopedHome home{temp / "home"};
};

TEST_F(ProcessTest, ReportsHowTheProgramEnded) {
    writeScript(temp / "bin/exit3", "exit 3");
    writeScript(temp / "bin/killed", "kill -KILL $$");
    writeScript(temp / "bin/succeeds", "exit 0");
    // If this ran after all it would exit with 0, so the 127 expected for it can only come from a
    // failed start.
    writeFile(temp / "bin/not-executable", "#!/bin/sh\nexit 0\n");
    // `started`: what a start without waiting returns; a program that cannot be
    // started is reported then too.
    struct Case {
        const char* name;
        fs::path program;
        int status;
        int started;
    };
    // The signal case expects plain 1, not the 137 (128 + 9) a shell would report. The last case
    // is a bare name that a PATH search would find, so its 127 shows that no such search is made.
    const Case cases[] = {
        {"exit code", temp / "bin/exit3", 3, 0},
        {"success", temp / "bin/succeeds", 0, 0},
        {"ended by a signal", temp / "bin/killed", 1, 0},
        {"folder of the program missing", temp / "missing/program", 127, 127},
        {"program missing", temp / "bin/missing", 127, 127},
        {"program not executable", temp / "bin/not-executable", 127, 127},
        {"program is a folder", temp / "bin", 127, 127},
        {"program found only on PATH", "sh", 127, 127},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(process(c.program, {}, /*wait=*/true), c.status) << c.name;
        // Without waiting the exit status is not known yet, so exit 3 turns into 0 here while the
        // failed starts keep their 127.
        EXPECT_EQ(process(c.program, {}, /*wait=*/false), c.started) << c.name << ", not waiting";
    }
}

TEST_F(ProcessTest, RunsTheProgramInItsFolderWithItsPathFirstAndTheArgumentsInOrder) {
    const fs::path out = temp / "out";
    // The brackets make the argument borders visible: an empty argument prints as [] and "two
    // words" stays on one line.
    writeScript(temp / "bin/report", "{ printf '%s\\n' \"$0\" \"$PWD\" \"$BWD_MARK\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } > '" +
                                         out.string() + "'");
    ::setenv("BWD_MARK", "inherited", 1);
    ASSERT_EQ(process(temp / "bin/report", {"one", "two words", "", "--x=y"}, /*wait=*/true), 0);
    ::unsetenv("BWD_MARK");
    EXPECT_EQ(readFile(out), (temp / "bin/report").string() + "\n" + (temp / "bin").string() +
                                 "\ninherited\n[one]\n[two words]\n[]\n[--x=y]\n");
}

TEST_F(ProcessTest, StartsWithoutWaitingInASessionOfItsOwn) {
    const fs::path out = temp / "out";
    // The sleep leaves time to see that the file is still missing when process() returns. Field 6
    // of /proc/<pid>/stat is the session id; cutting at spaces works because the command name in
    // field 2 has none.
    writeScript(temp / "bin/detached", "sleep 1; " + publish(out, "$$ $(cut -d' ' -f6 /proc/$$/stat)"));
    ASSERT_EQ(process(temp / "bin/detached", {}, /*wait=*/false), 0);
    EXPECT_FALSE(fs::exists(out)) << "returned only after the program";
    std::istringstream report(awaitFile(out));
    pid_t pid = 0, session = 0;
    report >> pid >> session;
    // Stops here on an unreadable report, since waitpid() with 0 would wait for any child in this
    // process group.
    ASSERT_GT(pid, 0);
    // A session's leader has the session's id as its own process id.
    EXPECT_EQ(session, pid) << "the program still belongs to the caller's session";
    EXPECT_NE(session, ::getsid(0));
    ::waitpid(pid, nullptr, 0);
}

// Does nothing, but has to be a real handler: an ignored signal would not interrupt waitpid(), and
// the default action of SIGUSR1 would end the test process.
void ignoreSignal(int) {}

TEST_F(ProcessTest, KeepsWaitingWhenASignalInterruptsTheWait) {
    struct sigaction action {};
    action.sa_handler = ignoreSignal;  // no SA_RESTART: waitpid fails with EINTR
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    writeScript(temp / "bin/slow", "sleep 0.5; exit 7");
    const pthread_t waiter = ::pthread_self();
    std::atomic<bool> done = false;
    // Signals the waiting thread itself, about every 20 ms. Over the script's half second that is
    // some 25 signals, so it does not matter if the first ones arrive before the wait begins.
    std::thread interrupter([&] {
        while (!done) {
            ::pthread_kill(waiter, SIGUSR1);
            std::this_thread::sleep_for(20ms);
        }
    });
    int status = -1;
    // An exception must not leave the test from here: destroying the still joinable thread would
    // terminate the whole process.
    try {
        status = process(temp / "bin/slow", {}, /*wait=*/true);
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
    }
    // The thread has to be finished before the previous action returns, or a late SIGUSR1 could
    // meet the default action and kill the tests.
    done = true;
    interrupter.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(status, 7);
}

TEST_F(ProcessTest, LaunchesAnAppThroughItsUpdaterWithHomeAndTheArguments) {
    const fs::path app = temp / "Apps/Some Launcher.app";
    const fs::path out = temp / "out";
    writeScript(app / "Contents/MacOS/bwd-updater", publish(out, "$0|$PWD|$HOME|$*"));
    EXPECT_TRUE(launchApplication(app, {"--root", "/Games/X.app", "--ready", "m"}));
    EXPECT_EQ(awaitFile(out), (app / "Contents/MacOS/bwd-updater").string() + "|" +
                                  (app / "Contents/MacOS").string() + "|" + (temp / "home").string() +
                                  "|--root /Games/X.app --ready m");
}

TEST_F(ProcessTest, ReportsAnAppThatCannotBeLaunched) {
    fs::create_directories(temp / "Empty.app/Contents/MacOS");
    writeFile(temp / "Broken.app/Contents/MacOS/bwd-updater", "not a program");
    EXPECT_FALSE(launchApplication(temp / "Missing.app", {}));
    EXPECT_FALSE(launchApplication(temp / "Empty.app", {}));
    EXPECT_FALSE(launchApplication(temp / "Broken.app", {}));
}

TEST_F(ProcessTest, ClearsTheQuarantineOfATreeWithoutFollowingLinks) {
    const fs::path tree = temp / "Download.app";
    const fs::path outside = temp / "outside";
    writeFile(tree / "Contents/MacOS/program", "x");
    writeFile(tree / "Contents/Resources/deep/er/file", "x");
    writeFile(outside / "file", "x");
    fs::create_directory_symlink(outside, tree / "Contents/link-to-folder");
    fs::create_symlink(outside / "file", tree / "Contents/link-to-file");
    const fs::path marked[] = {tree, tree / "Contents", tree / "Contents/MacOS/program",
                               tree / "Contents/Resources/deep/er/file", tree / "Contents/Resources/deep"};
    // Asserted, because on a file system that refuses the attribute the checks after clearing
    // would pass without proving anything.
    for (const auto& entry : marked) ASSERT_TRUE(os::setQuarantineAttribute(entry)) << entry;
    ASSERT_TRUE(os::setQuarantineAttribute(outside));
    ASSERT_TRUE(os::setQuarantineAttribute(outside / "file"));

    clearQuarantine(tree);
    for (const auto& entry : marked) EXPECT_FALSE(os::hasQuarantineAttribute(entry)) << entry;
    EXPECT_TRUE(os::hasQuarantineAttribute(outside)) << "followed a link to a folder";
    EXPECT_TRUE(os::hasQuarantineAttribute(outside / "file")) << "followed a link to a file";
}

TEST_F(ProcessTest, DoesNotWalkThroughAPathThatIsALink) {
    writeFile(temp / "real/file", "x");
    fs::create_directory_symlink(temp / "real", temp / "link");
    ASSERT_TRUE(os::setQuarantineAttribute(temp / "real/file"));
    // Here the starting path itself is the link. This needs its own case, as a recursive directory
    // iterator skips links it meets on the way but does follow the path it is given.
    clearQuarantine(temp / "link");
    clearQuarantine(temp / "missing");
    EXPECT_TRUE(os::hasQuarantineAttribute(temp / "real/file"));
}

class WaitParentTest : public ProcessTest {};

TEST_F(WaitParentTest, ReturnsAtOnceWhenThereIsNoParentToWaitFor) {
    Child gone([] { return 0; });
    const pid_t pid = gone.pid();
    gone.wait();
    struct Case {
        const char* name;
        // Wider than pid_t on 64-bit Linux, so a careless cast would change the meaning:
        // 0xffffffff becomes -1 and 1 << 40 becomes 0, which kill() takes as every process it may
        // signal and as the caller's own group. Both would look alive.
        unsigned long pid;
    };
    const Case cases[] = {
        {"no parent (0)", 0},
        {"parent already ended", static_cast<unsigned long>(pid)},
        {"no process can have this id", 0xffffffffUL},
        {"beyond every process id", 1UL << 40},
    };
    for (const Case& c : cases) {
        const auto before = std::chrono::steady_clock::now();
        EXPECT_NO_THROW(waitParent(c.pid)) << c.name;
        // Far below the ten seconds after which waitParent() gives up, so a wait that merely ran
        // out cannot pass.
        EXPECT_LT(std::chrono::steady_clock::now() - before, 2s) << c.name;
    }
}

TEST_F(WaitParentTest, ReturnsOnceTheParentEnds) {
    Child parent([] {
        std::this_thread::sleep_for(300ms);
        return 0;
    });
    std::thread reaper([&] { parent.wait(); });  // an unreaped child would still answer signal 0
    EXPECT_NO_THROW(waitParent(static_cast<unsigned long>(parent.pid())));
    reaper.join();
}

TEST_F(WaitParentTest, CountsAProcessOfAnotherUserAsEnded) {
    SKIP_UNLESS_ROOT("needs root to run a process as another user");
    const pid_t rootOwned = ::getpid();
    Child child([&] {
        // The group goes first, because after setuid() the process may no longer change it. Exit
        // code 2 sets a failed switch apart from a failed wait.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
        // Signalling root's process from here is refused with EPERM. That process outlives the
        // call, as it is waiting for this child, so only counting the refusal as an end lets the
        // wait return.
        waitParent(static_cast<unsigned long>(rootOwned));
        return 0;
    });
    EXPECT_EQ(child.exitCode(), 0);
}

TEST_F(WaitParentTest, GivesUpOnAParentThatStaysAfterTenSeconds) {
    Child parent([] {
        for (;;) ::pause();
        return 0;
    });
    std::vector<std::chrono::milliseconds> pauses;
    try {
        // The second argument stands in for the sleep: it records each step and returns at once,
        // so the full ten seconds (100 x 100 ms) pass without delay.
        waitParent(static_cast<unsigned long>(parent.pid()),
                   [&](std::chrono::milliseconds step) { pauses.push_back(step); });
        ADD_FAILURE() << "returned while the parent still runs";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Launcher did not close.");
    }
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(100, 100ms)) << "ten seconds in steps of 100 ms";
}

}  // namespace
}  // namespace bwd
