// A release staged and kept ready while the game runs, killed at every progress
// report (its downloads, its plan, its staging, and just after its record), then
// the next start in a fresh process: recovery and the removal of leftovers. The game
// is always exactly the old release with its record, and the work is either kept
// ready (intact, switchable) or gone, never half of either.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "core/locations.hpp"
#include "crash_driver_path.hpp"
#include "engine/activate.hpp"
#include "engine/leftovers.hpp"
#include "engine/ready_stage.hpp"
#include "engine/recover.hpp"
#include "engine/stage.hpp"
#include "fs/hash.hpp"
#include "release/manifest.hpp"
#include "scenario.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace bwd::testing {
namespace {
namespace fs = std::filesystem;

using Args = std::vector<std::string>;

class ReadyStage : public ::testing::Test {
protected:
    // A scenario whose new contents are still to be "downloaded" from `source`.
    Scenario fresh() {
        Scenario s(temp / "case");
        fs::remove_all(source);
        fs::create_directories(source);
        for (const auto& entry : fs::directory_iterator(s.cache))
            if (entry.is_regular_file()) fs::rename(entry.path(), source / entry.path().filename());
        return s;
    }
    Args ready(const Scenario& s, long killAt) const {
        return {crashDriver(), "ready", s.root.string(), s.state.string(), s.cache.string(),
                s.newManifestFile.string(), std::to_string(killAt), source.string()};
    }
    int run(const Args& argv) { return runProgram(argv, output); }
    std::string lastOutput() const { return readFile(output); }
    // What a session does when it starts: recovery, then the leftovers of earlier
    // attempts.
    void nextStart(const Scenario& s) {
        ASSERT_EQ(run({crashDriver(), "recover", s.root.string(), s.state.string()}), 0) << lastOutput();
        removeStages(s.state);
    }

    TempDir temp;
    fs::path source = temp / "service";
    fs::path output = temp / "driver.txt";
};

// "kept", "cleaned", or what is wrong.
std::string outcome(const Scenario& s) {
    if (s.journalPresent()) return "journal remains";
    const std::string asOld = treeMismatch(s.root, s.oldManifest);
    if (!asOld.empty()) return "the game is no longer the old release: " + asOld;
    if (s.record() != s.oldRecord) return "installed record changed: " + s.record();
    if (fs::exists(fs::symlink_status(stageFolder(s.root, s.state)))) return "a stage is left";
    const std::optional<ReadyRelease> ready = readyRelease(s.root, s.state);
    const fs::path folder = readyFolder(s.root, s.state);
    if (!ready) {
        if (fs::exists(fs::symlink_status(folder))) return "a ready folder without its record";
        if (fs::exists(fs::symlink_status(s.state / "ready.json"))) return "a record without its folder";
        return "cleaned";
    }
    if (ready->release.revision != newRevision || ready->from != oldRevision) return "the record names another release";
    if (!readyIntact(s.root, s.state, manifestEntries(s.newManifest))) return "the ready tree is not intact";
    if (!treeMismatch(folder, s.newManifest).empty()) return "the ready tree is not the new release";
    return "kept";
}

TEST_F(ReadyStage, KilledAnywhereTheNextStartFindsTheOldGameAndTheWorkKeptOrCleaned) {
    long reports = 0;
    {
        const Scenario s = fresh();
        ASSERT_EQ(run(ready(s, 0)), 0) << lastOutput();
        ASSERT_EQ(std::sscanf(lastOutput().c_str(), "reports %ld", &reports), 1) << lastOutput();
        EXPECT_EQ(outcome(s), "kept");
    }
    ASSERT_GT(reports, 3);
    int kept = 0, cleaned = 0;
    for (long killAt = 1; killAt <= reports; ++killAt) {
        const Scenario s = fresh();
        ASSERT_EQ(run(ready(s, killAt)), -SIGKILL) << "killed at report " << killAt << ": " << lastOutput();
        nextStart(s);
        const std::string result = outcome(s);
        EXPECT_TRUE(result == "kept" || result == "cleaned") << "killed at report " << killAt << ": " << result;
        kept += result == "kept";
        cleaned += result == "cleaned";
        if (killAt == 1) {
            EXPECT_EQ(result, "cleaned") << "killed during the first download";
        }
        if (killAt == reports) {
            EXPECT_EQ(result, "kept") << "killed just after the ready record";
        }
    }
    std::cout << "[ ready    ] " << reports << " kill points: " << kept << " kept, " << cleaned << " cleaned\n";
}

// The on-disk states a crash can leave between the steps of keeping a stage ready or
// taking it for a switch, and a ready tree changed since: the next start keeps only
// an intact ready release that its record names.
TEST_F(ReadyStage, TheNextStartKeepsOnlyARecordedIntactReadyRelease) {
    struct Case {
        std::string name;
        std::function<void(const Scenario&)> change;
        std::string expected;
    };
    const auto folderOf = [](const Scenario& s) { return readyFolder(s.root, s.state); };
    const std::vector<Case> cases{
        {"as kept", [](const Scenario&) {}, "kept"},
        {"a ready folder whose record was never written",
         [](const Scenario& s) { fs::remove(s.state / "ready.json"); }, "cleaned"},
        {"a record whose folder went back to the stage folder",
         [&](const Scenario& s) { fs::rename(folderOf(s), stageFolder(s.root, s.state)); }, "cleaned"},
        {"an unreadable record", [](const Scenario& s) { writeFile(s.state / "ready.json", "{\"folder\":"); },
         "cleaned"},
        {"a ready file written to since",
         [&](const Scenario& s) {
             for (const auto& entry : fs::recursive_directory_iterator(folderOf(s))) {
                 if (!entry.is_regular_file() || entry.is_symlink()) continue;
                 fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
                 writeFile(entry.path(), "changed");
                 return;
             }
         },
         "the ready tree is not intact"},
    };
    for (const Case& c : cases) {
        const Scenario s = fresh();
        ASSERT_EQ(run(ready(s, 0)), 0) << c.name << ": " << lastOutput();
        c.change(s);
        nextStart(s);
        EXPECT_EQ(outcome(s), c.expected) << c.name;
    }
}

// Taken for a switch, a ready release becomes the game as any verified stage does.
TEST_F(ReadyStage, AReadyReleaseSwitchesInWithoutAnyDownload) {
    const Scenario s = fresh();
    ASSERT_EQ(run(ready(s, 0)), 0) << lastOutput();
    fs::remove_all(source);  // nothing may be fetched any more
    nextStart(s);
    ASSERT_EQ(outcome(s), "kept");
    const fs::path staged = takeReady(s.root, s.state);
    EXPECT_FALSE(readyRelease(s.root, s.state)) << "the record ends when the tree is taken";
    activate(s.root, staged, s.state, s.newManifest);
    EXPECT_EQ(treeMismatch(s.root, s.newManifest), "");
    EXPECT_FALSE(fs::exists(readyFolder(s.root, s.state)));
}

}  // namespace
}  // namespace bwd::testing
