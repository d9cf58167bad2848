/*
 * Exercises InstallationAccess on real folders, locks and mounts. Construction takes the
 * installation lock, then the update lock, and runs the recovery it was given; where the location
 * cannot be written it settles for read-only access, which prepareUpdate can later raise to full
 * access. The fixture supplies the paths and a recovery that records its calls. Lock checks go
 * through another process, and the tests with read-only mounts are skipped without root.
 */
#include "core/installation_access.hpp"

#include <gtest/gtest.h>

#include <system_error>
#include <vector>

#include "core/locations.hpp"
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
constexpr const char* interrupted =
    "An interrupted update must recover before the game can be moved. Restore write access to its original folder, "
    "then reopen the launcher. Keep its .bwd-update folder intact.";

// The least these tests need for an installation: a release identity with a 40-character revision,
// and a game executable.
void writeInstallation(const fs::path& root) {
    writeFile(root / releasePath, R"({"schema":1,"revision":")" + std::string(40, 'a') + R"(","version":"1.0"})");
    writeFile(root / launcher, "game");
}

class InstallationAccessTest : public ::testing::Test {
protected:
    // Members are initialised from top to bottom, and the order matters: the paths need temp, and
    // ScopedHome must be in place before userUpdaterDirectory() is asked for the updater folder.
    TempDir temp;
    ScopedHome home{temp / "home"};
    fs::path games = temp / "Games";
    fs::path root = games / "Brinewood Remastered.app";
    fs::path updater = userUpdaterDirectory();
    fs::path state = stateDirectory(root);
    std::vector<std::pair<fs::path, fs::path>> recoveries;

    // Notes the arguments of each call, so a test can tell both whether recovery ran and on which
    // folders.
    InstallationAccess::Recovery recorder() {
        return [this](const fs::path& r, const fs::path& s) { recoveries.emplace_back(r, s); };
    }
    // An empty recovery means the recorder. The caller owns the access, and a result that is
    // dropped at once gives its locks back at once.
    std::unique_ptr<InstallationAccess> open(InstallationAccess::Recovery recover = {}) {
        return std::make_unique<InstallationAccess>(root, updater, recover ? recover : recorder());
    }
};

TEST_F(InstallationAccessTest, TakesBothLocksAndRecoversOnAWritableLocation) {
    writeInstallation(root);
    auto access = open();
    EXPECT_TRUE(access->canUpdate());
    EXPECT_EQ(access->stateFolder(), state);
    // Construction alone must already have recovered, exactly once, with the installation first
    // and its state folder second.
    ASSERT_EQ(recoveries.size(), 1u);
    EXPECT_EQ(recoveries[0].first, root);
    EXPECT_EQ(recoveries[0].second, state);
    EXPECT_FALSE(freeInAnotherProcess(installationLockPath(root, updater)));
    EXPECT_FALSE(freeInAnotherProcess(state / "update.lock"));

    access->prepareUpdate();
    EXPECT_EQ(recoveries.size(), 1u) << "full access must not recover a second time";

    // Both locks live as long as the access object, so destroying it must free them.
    access.reset();
    EXPECT_TRUE(freeInAnotherProcess(installationLockPath(root, updater)));
    EXPECT_TRUE(freeInAnotherProcess(state / "update.lock"));
}

TEST_F(InstallationAccessTest, ASecondAccessInAnotherProcessFindsTheGameOrUpdaterRunning) {
    writeInstallation(root);
    auto access = open();
    // The exit code carries the result out of the child: 0 for the expected sentence, 2 for
    // another runtime error, 3 when the second access was granted.
    Child second([&] {
        try {
            InstallationAccess other(root, updater, [](const fs::path&, const fs::path&) {});
        } catch (const std::runtime_error& error) {
            return std::string(error.what()) == alreadyRunning ? 0 : 2;
        }
        return 3;
    });
    EXPECT_EQ(second.exitCode(), 0);
}

TEST_F(InstallationAccessTest, ABusyUpdateLockEndsTheConstructionAndReleasesTheInstallationLock) {
    writeInstallation(root);
    // Holds just the update lock, so the constructor gets past the installation lock and fails on
    // the next one. The lock it already had must not stay behind.
    Holder installer([&] { return std::make_shared<Lock>(state / "update.lock"); });
    EXPECT_EQ(errorOf([&] { open(); }), alreadyRunning);
    EXPECT_TRUE(recoveries.empty());
    EXPECT_TRUE(freeInAnotherProcess(installationLockPath(root, updater)));
}

TEST_F(InstallationAccessTest, GivesReadOnlyAccessOnAReadOnlyVolume) {
    SKIP_UNLESS_ROOT("needs root to mount a tmpfs");
    // The callback fills the mount with an installation, as nothing can be written there once it
    // is read-only.
    ReadOnlyMount mount(games, [&](const fs::path&) { writeInstallation(root); });
    auto access = open();
    EXPECT_FALSE(access->canUpdate());
    EXPECT_TRUE(recoveries.empty());
    EXPECT_FALSE(freeInAnotherProcess(installationLockPath(root, updater)));
    // Read-only access is enough to open the game, but asking for an update has to explain the
    // location. The failed attempt must leave the access as it was, which the last check confirms.
    try {
        access->prepareUpdate();
        ADD_FAILURE() << "prepared an update on a read-only volume";
    } catch (const ProtectedLocation& error) {
        EXPECT_EQ(error.what(), writableLocationHelp(false));
    }
    EXPECT_FALSE(access->canUpdate());
}

TEST_F(InstallationAccessTest, PrepareUpdateTakesFullAccessOnceTheLocationIsWritable) {
    SKIP_UNLESS_ROOT("needs root to mount a tmpfs");
    ReadOnlyMount mount(games, [&](const fs::path&) { writeInstallation(root); });
    auto access = open();
    ASSERT_FALSE(access->canUpdate());
    mount.makeWritable();
    // Takes the step that construction left out: with the volume writable, this call gets the
    // update lock and runs recovery for the first time, so the recorder holds one entry.
    access->prepareUpdate();
    EXPECT_TRUE(access->canUpdate());
    EXPECT_EQ(recoveries.size(), 1u);
    EXPECT_FALSE(freeInAnotherProcess(state / "update.lock"));
}

TEST_F(InstallationAccessTest, GivesReadOnlyAccessWhenOnlyTheStateFolderIsReadOnly) {
    SKIP_UNLESS_ROOT("needs root to mount a tmpfs");
    writeInstallation(root);
    // The installation itself stays writable here; the state folder alone is enough to rule out an
    // update.
    ReadOnlyMount mount(state);
    auto access = open();
    EXPECT_FALSE(access->canUpdate());
    EXPECT_TRUE(recoveries.empty());
    EXPECT_THROW(access->prepareUpdate(), ProtectedLocation);
}

TEST_F(InstallationAccessTest, RefusesAReadOnlyInstallationWithAnInterruptedUpdate) {
    SKIP_UNLESS_ROOT("needs root to mount a tmpfs");
    struct Case {
        const char* name;
        fs::path readOnly;  // the mount point made read-only
    };
    // With a transaction left over and no way to write, neither recovery nor plain read-only
    // access will do, so opening is refused for both mount points.
    for (const Case& c : {Case{"read-only volume", games}, Case{"read-only state folder", state}}) {
        std::error_code ignored;
        fs::remove_all(games, ignored);
        writeInstallation(root);
        // A mount over games hides what was written there before, so the installation is written
        // again inside it, along with the transaction file that marks the interrupted update.
        ReadOnlyMount mount(c.readOnly, [&](const fs::path&) {
            writeInstallation(root);
            writeFile(state / "transaction.json", "{}");
        });
        EXPECT_EQ(errorOf([&] { open(); }), interrupted) << c.name;
        EXPECT_TRUE(recoveries.empty()) << c.name;
        EXPECT_TRUE(freeInAnotherProcess(installationLockPath(root, updater))) << c.name;
    }
}

TEST_F(InstallationAccessTest, RecoversAnInterruptedUpdateWhereItCanWrite) {
    writeInstallation(root);
    writeFile(state / "transaction.json", "{}");
    // Stands in for a real recovery by removing the transaction file from the state folder it is
    // handed.
    auto access = open([&](const fs::path&, const fs::path& s) { fs::remove(s / "transaction.json"); });
    EXPECT_TRUE(access->canUpdate());
    EXPECT_FALSE(fs::exists(state / "transaction.json"));
}

TEST_F(InstallationAccessTest, FallsBackToReadOnlyAccessWhenRecoveryMeetsAProtectedLocation) {
    struct Case {
        const char* name;
        std::function<void()> fail;
    };
    // Three ways for a recovery to say that the location is protected: the dedicated type and two
    // file-system error codes. Each one must end in read-only access instead of an exception.
    const Case cases[] = {
        {"protected location", [] { throw ProtectedLocation("This folder does not allow writing update state."); }},
        {"permission denied",
         [] { throw fs::filesystem_error("denied", std::make_error_code(std::errc::permission_denied)); }},
        {"read-only file system",
         [] { throw fs::filesystem_error("read-only", std::make_error_code(std::errc::read_only_file_system)); }},
    };
    writeInstallation(root);
    for (const Case& c : cases) {
        auto access = open([&](const fs::path&, const fs::path&) { c.fail(); });
        EXPECT_FALSE(access->canUpdate()) << c.name;
        // The update lock was taken before recovery ran, so the fallback has to give it back.
        EXPECT_TRUE(freeInAnotherProcess(state / "update.lock")) << c.name << ": the update lock was kept";
    }
}

TEST_F(InstallationAccessTest, LetsOtherRecoveryFailuresThrough) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::string message;
    };
    // A full disk is also a filesystem_error, but it says nothing about permissions and so must
    // not lead to read-only access. The expected text is built from an equal exception, because
    // what() differs between libraries.
    const Case cases[] = {
        {"runtime error", [] { throw std::runtime_error("Backup is damaged."); }, "Backup is damaged."},
        {"other file-system error",
         [] { throw fs::filesystem_error("no space", std::make_error_code(std::errc::no_space_on_device)); },
         fs::filesystem_error("no space", std::make_error_code(std::errc::no_space_on_device)).what()},
    };
    writeInstallation(root);
    for (const Case& c : cases) {
        EXPECT_EQ(errorOf([&] { open([&](const fs::path&, const fs::path&) { c.fail(); }); }), c.message) << c.name;
        // An exception from recovery leaves the constructor after both locks were taken; both must
        // be free again.
        EXPECT_TRUE(freeInAnotherProcess(installationLockPath(root, updater))) << c.name;
        EXPECT_TRUE(freeInAnotherProcess(state / "update.lock")) << c.name;
    }
}

TEST_F(InstallationAccessTest, RecoversAgainAfterAFailedRecoveryInPrepareUpdate) {
    SKIP_UNLESS_ROOT("needs root to mount a tmpfs");
    ReadOnlyMount mount(games, [&](const fs::path&) { writeInstallation(root); });
    int attempts = 0;
    // Fails on its first call only. Opening read-only does not call it, so the first prepareUpdate
    // makes attempts 1 and throws, and the second makes it 2 and succeeds.
    auto access = open([&](const fs::path&, const fs::path&) {
        if (++attempts == 1) throw std::runtime_error("Recovery failed.");
    });
    mount.makeWritable();
    EXPECT_EQ(errorOf([&] { access->prepareUpdate(); }), "Recovery failed.");
    // A failed recovery must not count as done, or the next call would grant an update on an
    // unrecovered installation.
    EXPECT_FALSE(access->canUpdate());
    EXPECT_EQ(errorOf([&] { access->prepareUpdate(); }), "no error");
    EXPECT_TRUE(access->canUpdate());
    EXPECT_EQ(attempts, 2);
}

TEST_F(InstallationAccessTest, RefusesLinkedStorage) {
    writeInstallation(root);
    const fs::path elsewhere = temp / "elsewhere";
    struct Case {
        const char* name;
        fs::path link;
        std::string message;
    };
    // Each case puts a link in one place where the access would otherwise create or lock files.
    const Case cases[] = {
        {"updater folder", updater, "Unsafe updater storage."},
        {"Locks folder", updater / "Locks", "Unsafe updater storage."},
        {"state folder", state, "Unsafe update state folder."},
    };
    for (const Case& c : cases) {
        std::error_code ignored;
        // remove_all deletes a link itself and does not follow it, so links from the case before
        // go without touching their target.
        fs::remove_all(updater, ignored);
        fs::remove_all(state, ignored);
        fs::remove_all(elsewhere, ignored);
        fs::create_directories(elsewhere);
        fs::create_directories(c.link.parent_path());
        fs::create_directory_symlink(elsewhere, c.link);
        EXPECT_EQ(errorOf([&] { open(); }), c.message) << c.name;
        EXPECT_TRUE(recoveries.empty()) << c.name;
        // Refusing is not enough if a lock file was created first: the link's target must still be
        // empty.
        EXPECT_TRUE(fs::is_empty(elsewhere)) << c.name << ": wrote through the link";
    }
}

}  // namespace
}  // namespace bwd
