// The installation access of the update session with the engine's recovery plugged in.

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "core/installation_access.hpp"
#include "core/locations.hpp"
#include "engine/journal.hpp"
#include "engine/recover.hpp"
#include "scenario.hpp"
#include "support/errors.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"
#include "support/needs_root.hpp"

namespace bwd::testing {
namespace {
namespace fs = std::filesystem;

const InstallationAccess::Recovery engineRecovery = [](const fs::path& root, const fs::path& stateFolder) {
    recover(root, stateFolder);
};

// A tmpfs filled while writable, then remounted read-only: even root cannot write it.
class ReadOnlyVolume {
public:
    ReadOnlyVolume(const fs::path& at, const std::function<void()>& fill) : at_(at) {
        fs::create_directories(at);
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=16m") != 0) throw std::runtime_error("cannot mount tmpfs");
        fill();
        if (::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            ::umount2(at.c_str(), MNT_DETACH);
            throw std::runtime_error("cannot remount read-only");
        }
    }
    ~ReadOnlyVolume() { ::umount2(at_.c_str(), MNT_DETACH); }
    ReadOnlyVolume(const ReadOnlyVolume&) = delete;
    ReadOnlyVolume& operator=(const ReadOnlyVolume&) = delete;

private:
    fs::path at_;
};

class InstallationAccessTest : public ::testing::Test {
protected:
    TempDir temp;
    ScopedHome home{temp / "home"};
};

TEST_F(InstallationAccessTest, TakingAccessRecoversAnInterruptedUpdate) {
    Scenario s(temp / "s");
    const std::string backup = "backup-1700000000000000";
    fs::rename(s.root, s.state / backup);
    writeFile(journalFile(s.state),
              nlohmann::json{{"root", s.root.string()}, {"backup", backup}, {"sequence", 2}, {"revision", newRevision}}
                  .dump());
    InstallationAccess access(s.root, userUpdaterDirectory(), engineRecovery);
    EXPECT_TRUE(access.canUpdate());
    EXPECT_FALSE(s.journalPresent());
    EXPECT_EQ(treeMismatch(s.root, s.oldManifest), "");
    EXPECT_EQ(s.record(), s.oldRecord);
}

TEST_F(InstallationAccessTest, ASecondProcessIsToldTheGameOrUpdaterIsRunning) {
    Scenario s(temp / "s");
    const fs::path ready = temp / "ready";
    Child holder([&] {
        InstallationAccess access(s.root, userUpdaterDirectory(), engineRecovery);
        writeFile(ready, "held");
        ::pause();
        return 0;
    });
    for (int i = 0; i < 500 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(ready));
    EXPECT_EQ(errorOf([&] { InstallationAccess second(s.root, userUpdaterDirectory(), engineRecovery); }),
              "The game or updater is already running.");
}

TEST_F(InstallationAccessTest, AReadOnlyInstallationGivesReadOnlyAccess) {
    SKIP_UNLESS_ROOT("needs root to mount a tmpfs");
    const fs::path volume = temp / "volume";
    const fs::path root = volume / "Brinewood Remastered.app";
    ReadOnlyVolume mount(volume, [&] { buildTree(root, oldRelease()); });
    InstallationAccess access(root, userUpdaterDirectory(), engineRecovery);
    EXPECT_FALSE(access.canUpdate());
    EXPECT_THROW(access.prepareUpdate(), ProtectedLocation);
}

TEST_F(InstallationAccessTest, AReadOnlyInstallationWithAnInterruptedUpdateCannotBeOpened) {
    SKIP_UNLESS_ROOT("needs root to mount a tmpfs");
    const fs::path volume = temp / "volume";
    const fs::path root = volume / "Brinewood Remastered.app";
    ReadOnlyVolume mount(volume, [&] {
        buildTree(root, oldRelease());
        writeFile(journalFile(stateDirectory(root)), nlohmann::json{{"root", root.string()}}.dump());
    });
    EXPECT_EQ(errorOf([&] { InstallationAccess access(root, userUpdaterDirectory(), engineRecovery); }),
              "An interrupted update must recover before the game can be moved. Restore write access to its original "
              "folder, then reopen the launcher. Keep its .bwd-update folder intact.");
}

}  // namespace
}  // namespace bwd::testing
