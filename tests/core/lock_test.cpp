/*
 * Exercises the file locks that keep the game and the updater from running at once, and the checks
 * built on them. A lock counts only while a live process holds it; the file itself stays behind
 * and means nothing. Most exclusion tests therefore let a Holder keep the lock in another process,
 * then try to take it here or probe it from a further process. Later tests cover
 * installationInUse, which looks at both the installation lock and the game lock of the recorded
 * revision, and writableDirectory, which tries a folder out. Tests that mount volumes or change
 * users need root.
 */
#include "core/lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/locations.hpp"
#include "core/process.hpp"
#include "fs/hash.hpp"
#include "holder.hpp"
#include "support/errors.hpp"
#include "support/lock_probe.hpp"
#include "support/mount.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"
#include "support/needs_root.hpp"

namespace bwd {
namespace {
namespace fs = std::filesystem;
using testing::errorOf;
using testing::freeInAnotherProcess;
using testing::Child;
using testing::Holder;
using testing::ReadOnlyMount;
using testing::ScopedHome;
using testing::TempDir;
using testing::writeFile;

constexpr const char* alreadyRunning = "The game or updater is already running.";
const std::string revision(40, 'a');

// The shared pointer to void still destroys the Lock correctly, and lets a Holder keep a Lock or a
// GameLock through the same type.
std::shared_ptr<void> hold(const fs::path& path) { return std::make_shared<Lock>(path); }

class LockTest : public ::testing::Test {
protected:
    TempDir temp;
    ScopedHome home{temp / "home"};
    // The locks folder does not exist yet, so taking the lock has to create it.
    fs::path file = temp / "locks" / "a.lock";
};

TEST_F(LockTest, CreatesItsFolderAndAPrivateEmptyFileThatOutlivesTheLock) {
    { Lock lock(file); }
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // Only the permission bits are compared: read and write for the owner, nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 0);
    EXPECT_TRUE(freeInAnotherProcess(file)) << "a lock file left behind means nothing by itself";
}

TEST_F(LockTest, IsExclusiveAcrossProcessesAndFailsAtOnceInsteadOfWaiting) {
    Holder holder([&] { return hold(file); });
    EXPECT_EQ(errorOf([&] { Lock lock(file); }), alreadyRunning);
    EXPECT_FALSE(freeInAnotherProcess(file));
}

TEST_F(LockTest, IsExclusiveWithinOneProcessToo) {
    Lock first(file);
    // A second Lock opens the file anew and must still be refused. Locks owned by the process as a
    // whole, such as classic fcntl record locks, would let it through.
    EXPECT_EQ(errorOf([&] { Lock second(file); }), alreadyRunning);
}

TEST_F(LockTest, IsReleasedWhenItsHolderIsKilled) {
    Holder holder([&] { return hold(file); });
    ASSERT_FALSE(freeInAnotherProcess(file));
    // A killed process runs no destructors, so the release has to come from the kernel closing its
    // files.
    holder.kill();
    EXPECT_TRUE(freeInAnotherProcess(file));
    EXPECT_EQ(errorOf([&] { Lock lock(file); }), "no error");
}

TEST_F(LockTest, IsNotInheritedByAProgramStartedWhileItIsHeld) {
    const fs::path pidFile = temp / "started.pid";
    auto lock = std::make_unique<Lock>(file);
    // The shell writes its pid to a temporary name and renames it, so the waiting side never reads
    // half a number. Because exec keeps the pid, the recorded number is that of sleep.
    ASSERT_EQ(process("/bin/sh", {"-c", "echo $$ > '" + pidFile.string() + ".tmp' && mv '" + pidFile.string() +
                                            ".tmp' '" + pidFile.string() + "' && exec sleep 30"},
                      /*wait=*/false),
              0);
    const pid_t started = std::stoi(testing::awaitFile(pidFile));
    ASSERT_FALSE(freeInAnotherProcess(file));

    // Gives up this process's hold while sleep goes on running. Had sleep inherited the open lock
    // file, the lock would still be taken and the last check would fail.
    lock.reset();
    // Signal 0 delivers nothing and only tests that the process exists.
    ASSERT_EQ(::kill(started, 0), 0) << "the started program must still run while the lock is taken again";
    EXPECT_TRUE(freeInAnotherProcess(file));

    ::kill(started, SIGKILL);
    ::waitpid(started, nullptr, 0);
}

TEST_F(LockTest, RefusesALockFileThatIsASymbolicLinkWithoutTouchingItsTarget) {
    const fs::path target = temp / "elsewhere" / "target";
    fs::create_directories(file.parent_path());
    fs::create_directories(target.parent_path());
    // The link dangles on purpose: opening it with permission to create would make the target
    // appear, which the last check would notice.
    fs::create_symlink(target, file);
    EXPECT_EQ(errorOf([&] { Lock lock(file); }), "Unsafe lock file.");
    EXPECT_FALSE(fs::exists(target));
}

// The link check and the open are two steps; a link swapped in between must still
// never be followed (the open refuses links) and reads as a busy lock.
TEST_F(LockTest, NeverFollowsALockFileSwappedForASymbolicLink) {
    const fs::path target = temp / "elsewhere" / "target";
    const fs::path other = temp / "locks" / "other";
    fs::create_directories(target.parent_path());
    writeFile(file, "");
    fs::create_symlink(target, other);

    // Exchanges the lock file and a link to the target as fast as the system allows,
    // so that some swaps land between the link check and the open.
    std::atomic<bool> stop = false;
    // An exchange is atomic, so the lock's name exists at each moment, either as the plain file or
    // as the link.
    std::thread swapper([&] {
        while (!stop) ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
    });
    // Each attempt must end in one of three ways: the plain file was locked, the link check saw
    // the link, or the link slipped in after the check and the open refused it.
    int held = 0, refused = 0, busy = 0;
    for (int attempt = 0; attempt < 5000; ++attempt) {
        const std::string error = errorOf([&] { Lock lock(file); });
        if (error == "no error") ++held;
        else if (error == "Unsafe lock file.") ++refused;
        else if (error == alreadyRunning) ++busy;
        else ADD_FAILURE() << "unexpected failure: " << error;
    }
    stop = true;
    // The swapper has to finish before the checks and before the temp folder and the names it uses
    // go away.
    swapper.join();
    EXPECT_FALSE(fs::exists(target)) << "the lock file's link was followed";
    // Both kinds of outcome must occur, otherwise the swaps never showed and the run proved
    // nothing. The busy count is not required by itself, as hitting that short gap is a matter of
    // timing.
    EXPECT_GT(refused, 0);
    EXPECT_GT(held + busy, 0);
}

TEST_F(LockTest, ReportsAReadOnlyVolumeAsAProtectedLocation) {
    SKIP_UNLESS_ROOT("needs root to mount a tmpfs");
    struct Case {
        const char* name;
        bool lockFileExists;
    };
    // Creating a file and opening an existing one fail at different points on a read-only volume,
    // and both must end in the same error.
    for (const Case& c : {Case{"new lock file", false}, Case{"existing lock file", true}}) {
        const fs::path at = temp / c.name;
        ReadOnlyMount mount(at, [&](const fs::path& dir) {
            if (c.lockFileExists) writeFile(dir / "x.lock", "");
        });
        // Caught by type because callers can tell this error from a busy lock; another exception
        // would escape and fail the test.
        try {
            Lock lock(at / "x.lock");
            ADD_FAILURE() << c.name << ": took a lock on a read-only volume";
        } catch (const ProtectedLocation& error) {
            EXPECT_STREQ(error.what(), "This folder does not allow writing update state.") << c.name;
        }
    }
}

TEST_F(LockTest, ReportsAFolderTheUserMayNotWriteAsAProtectedLocation) {
    SKIP_UNLESS_ROOT("needs root to run a process as another user");
    fs::create_directories(file.parent_path());
    // The other user may pass through the temp folder but not write, so the failure comes from the
    // locks folder, which root owns.
    fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::others_exec);
    // Root ignores permission bits, so the attempt runs as user 65534. The exit code tells the
    // failures apart: 2 for the change of user, 3 for a wrong message, 4 for a lock that was
    // taken.
    Child child([&] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
        try {
            Lock lock(file);
        } catch (const ProtectedLocation& error) {
            return std::string(error.what()) == "This folder does not allow writing update state." ? 0 : 3;
        }
        return 4;
    });
    EXPECT_EQ(child.exitCode(), 0);
}

TEST_F(LockTest, GameLockOfARevisionLiesInItsReleaseFolderAndIsExclusive) {
    const fs::path gameLock = homeDirectory() / "Versions" / revision / "game.lock";
    Holder holder([&] { return std::make_shared<GameLock>(revision); });
    EXPECT_TRUE(fs::is_regular_file(gameLock));
    EXPECT_EQ(errorOf([&] { GameLock again(revision); }), alreadyRunning);
    // Another revision has its own lock file, so two different releases do not block each other.
    EXPECT_EQ(errorOf([&] { GameLock other(std::string(40, 'b')); }), "no error");
}

TEST_F(LockTest, InstallationLockIsNamedAfterTheHashOfTheRootText) {
    // The name uses all 64 digits of the hash of the root's text; the state folder of the same
    // root is named with just the first 16.
    EXPECT_EQ(installationLockPath("/Games/Brinewood Remastered.app", "/u"),
              fs::path("/u/Locks/a55cee9c38eeee5b59a40fe85441b53b16e9b2dba85376dcc0583603c084d2fa.lock"));
}

class InstallationInUseTest : public LockTest {
protected:
    fs::path root = temp / "Games" / "Brinewood Remastered.app";
    fs::path updater = temp / "home" / "Updater";

    void writeIdentity(const std::string& text) { writeFile(root / releasePath, text); }
    std::string identity(const std::string& rev) { return R"({"schema":1,"revision":")" + rev + R"(","version":"1.0"})"; }
};

TEST_F(InstallationInUseTest, TellsWhetherTheInstallationOrItsGameIsHeld) {
    const std::string upper(40, 'A');
    struct Case {
        const char* name;
        std::optional<std::string> identity;  // none: no release identity at all
        std::optional<fs::path> held;         // a lock another process holds
        bool inUse;
    };
    const fs::path installationLock = installationLockPath(root, updater);
    const fs::path gameLock = releaseDirectory(revision) / "game.lock";
    // The game lock counts only if the identity file gives a valid revision. With a missing or
    // damaged identity, a number as revision or an uppercase one, the installation lock alone
    // decides, so a held game lock still yields false.
    const Case cases[] = {
        {"nothing held", identity(revision), std::nullopt, false},
        {"installation lock held", identity(revision), installationLock, true},
        {"game lock held", identity(revision), gameLock, true},
        {"game lock of another revision held", identity(revision), releaseDirectory(std::string(40, 'c')) / "game.lock",
         false},
        {"no release identity, nothing held", std::nullopt, std::nullopt, false},
        {"no release identity, installation lock held", std::nullopt, installationLock, true},
        {"damaged release identity, game lock held", std::string("{"), gameLock, false},
        {"revision not a string, game lock held", std::string(R"({"revision":5})"), gameLock, false},
        {"uppercase revision, its game lock held", identity(upper), releaseDirectory(upper) / "game.lock", false},
    };
    for (const Case& c : cases) {
        std::error_code ignored;
        // Clears the identity of the previous case; without this, the cases with no identity would
        // read an old one.
        fs::remove_all(root, ignored);
        if (c.identity) writeIdentity(*c.identity);
        std::unique_ptr<Holder> holder;
        if (c.held) holder = std::make_unique<Holder>([&] { return hold(*c.held); });
        EXPECT_EQ(installationInUse(root, updater), c.inUse) << c.name;
        // The holder must be gone before the next two checks, which would otherwise find its lock
        // and blame the probe.
        holder.reset();
        EXPECT_TRUE(freeInAnotherProcess(installationLock)) << c.name << ": the probe kept the installation lock";
        EXPECT_TRUE(freeInAnotherProcess(gameLock)) << c.name << ": the probe kept the game lock";
    }
}

TEST_F(InstallationInUseTest, SaysNotInUseWhenTheUpdaterStorageIsALink) {
    writeIdentity(identity(revision));
    const fs::path real = temp / "real-updater";
    struct Case {
        const char* name;
        fs::path linkAt;
        fs::path linkTo;
    };
    for (const Case& c : {Case{"updater folder", updater, real}, Case{"Locks folder", updater / "Locks", real / "Locks"}}) {
        std::error_code ignored;
        // Removing a link deletes the link and not its target, so the second case can build a real
        // updater folder where the first had a link.
        fs::remove_all(updater, ignored);
        fs::remove_all(real, ignored);
        fs::create_directories(c.linkTo);
        fs::create_directories(c.linkAt.parent_path());
        fs::create_symlink(c.linkTo, c.linkAt);
        // The lock is held at the real place behind the link. Following the link would find it
        // busy and answer true, so false shows that the link was not followed.
        Holder holder([&] { return hold(installationLockPath(root, real)); });
        EXPECT_FALSE(installationInUse(root, updater)) << c.name;
    }
}

TEST_F(InstallationInUseTest, SaysNotInUseWhenTheLockCannotBeCreated) {
    SKIP_UNLESS_ROOT("needs root to mount a tmpfs");
    writeIdentity(identity(revision));
    // The updater folder itself becomes the read-only volume, so the lock cannot be created in it;
    // that must read as not in use and must not throw.
    ReadOnlyMount mount(updater);
    EXPECT_FALSE(installationInUse(root, updater));
}

class WritableDirectoryTest : public LockTest {};

TEST_F(WritableDirectoryTest, TellsWhetherAFolderTakesNewFoldersFilesAndRenames) {
    SKIP_UNLESS_ROOT("needs root to mount a tmpfs");
    const fs::path readOnly = temp / "read-only";
    // The inner folder is made in the callback, since nothing can be created once the volume is
    // read-only.
    ReadOnlyMount mount(readOnly, [](const fs::path& dir) { fs::create_directories(dir / "inside"); });
    writeFile(temp / "file", "x");
    fs::create_directories(temp / "writable");
    fs::create_directory_symlink(temp / "writable", temp / "link-to-writable");
    struct Case {
        const char* name;
        fs::path dir;
        bool writable;
    };
    const Case cases[] = {
        {"writable folder", temp / "writable", true},
        {"link to a writable folder", temp / "link-to-writable", true},
        {"missing folder", temp / "missing", false},
        {"regular file", temp / "file", false},
        {"read-only volume", readOnly, false},
        {"folder on a read-only volume", readOnly / "inside", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(writableDirectory(c.dir), c.writable) << c.name;
        // The read-only volume is left out because it contains the inside folder and is never
        // empty. The check follows links, so the linked folder is examined too.
        if (fs::is_directory(c.dir) && c.dir != readOnly) {
            EXPECT_TRUE(fs::is_empty(c.dir)) << c.name << ": a probe was left behind";
        }
    }
}

TEST_F(WritableDirectoryTest, TellsAFolderTheUserMayNotWriteFromOneItMay) {
    SKIP_UNLESS_ROOT("needs root to change a file's owner");
    fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::others_exec);
    fs::create_directories(temp / "root-owned");
    fs::create_directories(temp / "user-owned");
    ::chown((temp / "user-owned").c_str(), 65534, 65534);
    Child child([&] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
        // Each wrong answer adds its own bit: 4 if root's folder seems writable, 8 if the user's
        // own does not, 12 for both. The value 2 stays free for a failed change of user.
        return (!writableDirectory(temp / "root-owned") ? 0 : 4) + (writableDirectory(temp / "user-owned") ? 0 : 8);
    });
    EXPECT_EQ(child.exitCode(), 0);
}

// The flag changes only what the user is told to move, the launcher or the game app; the rest of
// the text is the same.
TEST(WritableLocationHelp, NamesTheAppToMove) {
    EXPECT_EQ(writableLocationHelp(true),
              "This location is read-only or protected. Move the launcher out of the disk image or protected folder "
              "into a folder you own, such as your user's Applications folder. Reopen it there. Your cached "
              "downloads will still be available.");
    EXPECT_EQ(writableLocationHelp(false),
              "This location is read-only or protected. Move the game app out of the disk image or protected folder "
              "into a folder you own, such as your user's Applications folder. Reopen it there. Your cached "
              "downloads will still be available.");
}

}  // namespace
}  // namespace bwd
