// A game app the player moved or renamed after installing it, opened from its new
// place with nothing on the command line, as the system's file browser opens it.

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "core/locations.hpp"
#include "core/lock.hpp"
#include "e2e_fixture.hpp"

namespace bwd::testing {
namespace fs = std::filesystem;
using nlohmann::json;

TEST_F(EndToEnd, AMovedOrRenamedGameOpensItsOwnSessionWithItsSavesAndPreviousVersion) {
    struct Case {
        std::string name;
        std::string from, to;  // below the case's folder
    };
    const Case cases[] = {
        {"moved to another folder", "Downloads/Brinewood Remastered.app", "Applications/Brinewood Remastered.app"},
        {"renamed in its folder", "Games/Brinewood.app", "Games/Brinewood Remastered.app"},
    };
    const fs::path release = makeRelease("release-2", "2.0");
    publish(release);
    const std::string revision = json::parse(readFile(release / releasePath))["revision"];
    const fs::path support = home / "Library/Application Support/Brinewood Test Builds";
    writeFile(support / "Versions" / revision / "Saves/brin.s01", "slot one");
    const ScopedHome player(home);  // the lock probe below looks where the player's updater does

    std::size_t started = 0;
    for (const Case& c : cases) {
        const fs::path base = temp / ("case-" + std::to_string(started));
        const fs::path before = base / c.from;
        installCopy(release, before);
        // What an update left: the previous version kept as the backup, the record
        // naming it (at sequence 0, so that the service's channel, whatever its
        // sequence, passes the quick check), and the settings naming the game's place.
        const fs::path oldState = stateDirectory(fs::canonical(before));
        const std::string backup = "backup-1700000000000000";
        makeGame(oldState / backup, {"--version", "1.0"});
        writeFile(installedRecordFile(oldState), json{{"backup", backup}, {"revision", revision}, {"sequence", 0}}.dump());
        writeFile(support / "launcher.json", json{{"installation", fs::canonical(before).string()}}.dump());

        const fs::path after = base / c.to;
        fs::create_directories(after.parent_path());
        fs::rename(before, after);
        const fs::path root = fs::canonical(after);
        auto opened = launch({updater(after).string(), "--play"});
        ASSERT_EQ(opened->exitCode(), 0) << c.name << ": " << readFile(lastOutput());

        // The helper the game handed itself to plays it (the quick check finds it up
        // to date), then ends and frees the installation.
        ASSERT_TRUE(awaitStarts(++started)) << c.name;
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (installationInUse(root, support / "Updater") && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(json::parse(starts().back())["working_directory"], (root / "Contents/MacOS").string()) << c.name;

        EXPECT_EQ(json::parse(readFile(support / "launcher.json"))["installation"], root.string()) << c.name;
        const fs::path newState = stateDirectory(root);
        EXPECT_EQ(json::parse(readFile(installedRecordFile(newState)))["backup"], backup) << c.name;
        EXPECT_EQ(json::parse(readFile(newState / backup / releasePath))["version"], "1.0") << c.name;
        EXPECT_FALSE(fs::exists(oldState)) << c.name;
        EXPECT_EQ(readFile(support / "Versions" / revision / "Saves/brin.s01"), "slot one") << c.name;
    }
}

}  // namespace bwd::testing
