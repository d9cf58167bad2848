// Disk faults in the middle of an update, made by strace (the call fails with the
// error a full or failing disk gives): the player reads one whole sentence in the
// launcher's own words, with no library text and no path, the game is still the
// one it was, and no stage is left behind.

#include "core/locations.hpp"
#include "e2e_fixture.hpp"
#include "engine/stage.hpp"
#include "platform/platform.hpp"
#include "support/app_identity.hpp"
#include "support/strace.hpp"

namespace bwd::testing {
namespace fs = std::filesystem;

TEST_F(EndToEnd, DiskFaultsDuringAnUpdateAreToldInTheLaunchersOwnWords) {
    const fs::path first = makeRelease("release-1", "1.0");
    publish(first);
    publish(makeRelease("release-2", "2.0", {"--files", "9"}));

    struct Case {
        std::string name;
        // strace's options for the installed game at its canonical path.
        std::vector<std::string> (*fault)(const fs::path& root);
        std::string sentence;
    };
    const Case cases[] = {
        {"a full disk while the new version is staged",
         [](const fs::path&) -> std::vector<std::string> {
             return {"-e", "trace=copy_file_range", "-e", "inject=copy_file_range:error=ENOSPC"};
         },
         // The disk has room again once the stage is gone: nothing else to ask for.
         "Not enough free space on " + os::volumeName(games) +
             " to finish the update. Free some space, then try again."},
        {"an input/output error when the game is switched",
         [](const fs::path& root) -> std::vector<std::string> {
             return {"-P", root.string(), "-e", "trace=rename,renameat,renameat2", "-e",
                     "inject=rename,renameat,renameat2:error=EIO:when=1"};
         },
         "The game could not switch versions: the disk reported an error. Check the disk, then try again."},
    };
    int index = 0;
    for (const Case& c : cases) {
        const fs::path installed = games / ("Game " + std::to_string(++index) + ".app");
        installCopy(first, installed);
        const fs::path root = fs::canonical(installed);
        const fs::path state = stateDirectory(root);
        std::vector<std::string> options{"-o", "/dev/null"};
        for (const std::string& option : c.fault(root)) options.push_back(option);
        auto session = launch(traced(options, {updater(installed).string(), "--root", installed.string(), "--update"}));
        {
            auto shown = window();
            ASSERT_TRUE(shown.found()) << c.name << ": " << readFile(lastOutput());
            ASSERT_TRUE(shown.waitFor(Look::Question)) << c.name << ": " << readFile(lastOutput());
            shown.click(LauncherWindow::acceptX, LauncherWindow::acceptY);
            ASSERT_TRUE(shown.waitFor(Look::Notice)) << c.name << ": " << readFile(lastOutput());
            shown.screenshot("disk-fault-" + std::to_string(index));
            shown.click(LauncherWindow::noticeX, LauncherWindow::noticeY);
            ASSERT_TRUE(shown.waitFor(Look::Play)) << c.name << ": " << readFile(lastOutput());
            shown.pressEscape();
        }
        EXPECT_EQ(session->exitCode(), 0) << c.name << ": " << readFile(lastOutput());
        const std::string output = readFile(lastOutput());
        EXPECT_NE(output.find("Notice: " + c.sentence + "\n"), std::string::npos) << c.name << ": " << output;
        EXPECT_EQ(revisionOf(installed), revisionOf(first)) << c.name;
        EXPECT_FALSE(fs::exists(fs::symlink_status(stageFolder(root, state)))) << c.name;
        EXPECT_FALSE(fs::exists(state / "transaction.json")) << c.name;
    }
}

}  // namespace bwd::testing
