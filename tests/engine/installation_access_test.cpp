// The installation access of the update session with the engine's recovery plugged in.

#include <gtest/gtest.h>

#include <unistd.h>

#include "core/installation_access.hpp"
#include "core/locations.hpp"
#include "engine/journal.hpp"
#include "engine/recover.hpp"
#include "scenario.hpp"
#include "support/errors.hpp"
#include "support/child.hpp"
#include "support/mount.hpp"
#include "support/temp_dir.hpp"
#include "support/needs_root.hpp"

namespace bwd::testing {
namespace {
namespace fs = std::filesystem;

const InstallationAccess::Recovery engineRecovery = [](const fs::path& root, const fs::path& stateFolder) {
    recover(root, stateFolder);
};

class InstallationAccessTest : public ::testing::Test {
protected:
    // Declared before home, which lies inside it, so the folder is destroyed last.
    TempDir temp;
    ScopedHome home{temp / "home"};
};

TEST_F(InstallationAccessTest, TakingAccessRecoversAnInterruptedUpdate) {
    Scenario s(temp / "s");
    const std::string backup = "backup-1700000000000000";
    // The state between the two renames of a switch: the old tree is already the backup, nothing
    // stands at the root, and the journal names both. Recovery has to move the backup back.
    fs::rename(s.root, s.state / backup);
    writeFile(journalFile(s.state),
              nlohmann::json{{"root", s.root.string()}, {"backup", backup}, {"sequence", 2}, {"revision", newRevision}}
                  .dump());
    // Recovery runs inside the constructor, so everything below is checked without a further call.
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
        // Written only once the access is held, so the parent cannot try before the child has it.
        // The pause then keeps the object, and with it the access, alive until a signal arrives.
        writeFile(ready, "held");
        ::pause();
        return 0;
    });
    awaitFile(ready);
    ASSERT_TRUE(fs::exists(ready));
    EXPECT_EQ(errorOf([&] { InstallationAccess second(s.root, userUpdaterDirectory(), engineRecovery); }),
              "The game or updater is already running.");
}

TEST_F(InstallationAccessTest, AReadOnlyInstallationGivesReadOnlyAccess) {
    SKIP_UNLESS_ROOT("needs root to mount a tmpfs");
    const fs::path volume = temp / "volume";
    const fs::path root = volume / "Brinewood Remastered.app";
    // The tree is built in the callback because nothing can be written to the volume once it is
    // mounted read-only.
    ReadOnlyMount mount(volume, [&](const fs::path&) { buildTree(root, oldRelease()); });
    InstallationAccess access(root, userUpdaterDirectory(), engineRecovery);
    // Opening succeeds, since there is nothing to recover; only preparing an update is refused.
    EXPECT_FALSE(access.canUpdate());
    EXPECT_THROW(access.prepareUpdate(), ProtectedLocation);
}

TEST_F(InstallationAccessTest, AReadOnlyInstallationWithAnInterruptedUpdateCannotBeOpened) {
    SKIP_UNLESS_ROOT("needs root to mount a tmpfs");
    const fs::path volume = temp / "volume";
    const fs::path root = volume / "Brinewood Remastered.app";
    ReadOnlyMount mount(volume, [&](const fs::path&) {
        buildTree(root, oldRelease());
        // The journal lies in the state folder that belongs to this root, on the same read-only
        // volume. Its presence alone turns the access allowed in the test above into an error from
        // the constructor.
        writeFile(journalFile(stateDirectory(root)), nlohmann::json{{"root", root.string()}}.dump());
    });
    EXPECT_EQ(errorOf([&] { InstallationAccess access(root, userUpdaterDirectory(), engineRecovery); }),
              "An interrupted update must recover before the game can be moved. Restore write access to its original "
              "folder, then reopen the launcher. Keep its .bwd-update folder intact.");
}

}  // namespace
}  // namespace bwd::testing
