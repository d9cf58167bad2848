// An update, a first installation and a recovery, each run in a process of its own
// and killed with SIGKILL at every progress report and at every durable step (each
// rename, unlink, fsync and syncfs, stopped by strace before the call runs), then
// recovered in a fresh process. The same calls also fail with EIO to take the error
// paths. Afterwards the installation is always exactly the old tree or exactly the
// new one, with the installed record that matches it and no journal left.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <functional>
#include <map>
#include <regex>
#include <set>

#include "engine/activate.hpp"
#include "engine/journal.hpp"
#include "engine/plan.hpp"
#include "release/manifest.hpp"
#include "engine/stage.hpp"
#include "crash_driver_path.hpp"
#include "scenario.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "support/strace.hpp"

namespace bwd::testing {
namespace {
namespace fs = std::filesystem;

using Args = std::vector<std::string>;

// The calls that make a step durable or move a tree. "?" lets strace skip a name
// that this architecture does not have.
const Args durableCalls = {"?rename", "?renameat", "?renameat2", "fsync", "fdatasync",
                           "syncfs",  "?unlink",   "unlinkat",    "?rmdir"};

Args concat(Args a, const Args& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string joined(const Args& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ",") + name;
    return text;
}

// The crash driver running `args` under strace with `options`; signals to the
// driver are left out of the trace.
Args tracedDriver(const Args& options, const Args& args) {
    return traced(concat({"-e", "signal=none"}, options), concat({crashDriver()}, args));
}

Args operation(const Scenario& s, const std::string& command, long killAt = 0) {
    if (command == "recover") return {"recover", s.root.string(), s.state.string()};
    return {command, s.root.string(), s.state.string(), s.cache.string(), s.newManifestFile.string(),
            std::to_string(killAt)};
}

struct CrashPoint {
    std::string name;
    Args argv;
    bool kills = true;  // false: the call fails with EIO and the process goes on
};

// What an update left after recovery: "old" or "new", or why it is neither.
std::string updateOutcome(const Scenario& s, const std::map<std::string, std::string>& before) {
    if (s.journalPresent()) return "journal remains";
    const std::string asOld = treeMismatch(s.root, s.oldManifest);
    const std::string asNew = treeMismatch(s.root, s.newManifest);
    const auto backups = s.backups();
    if (asNew.empty()) {
        if (backups.size() != 1) return "new tree without exactly one backup";
        const nlohmann::json expected{{"backup", backups[0]}, {"revision", newRevision}, {"sequence", 2}};
        if (s.record() != expected.dump()) return "new tree with record " + s.record();
        if (!treeMismatch(s.state / backups[0], s.oldManifest).empty()) return "backup is not the old tree";
        if (fs::exists(fs::symlink_status(stageFolder(s.root, s.state)))) return "stage left after the switch";
        return "new";
    }
    if (asOld.empty()) {
        if (!backups.empty()) return "old tree with a backup left";
        if (s.record() != s.oldRecord) return "old tree with record " + s.record();
        if (snapshot(s.root) != before) return "old tree changed";
        return "old";
    }
    return "neither tree: as old " + asOld + "; as new " + asNew;
}

std::string installOutcome(const Scenario& s) {
    if (s.journalPresent()) return "journal remains";
    if (!fs::exists(fs::symlink_status(s.root))) return s.record().empty() ? "nothing" : "record without tree";
    const std::string asNew = treeMismatch(s.root, s.newManifest);
    if (!asNew.empty()) return "installed tree: " + asNew;
    const nlohmann::json expected{{"revision", newRevision}, {"sequence", 2}};
    if (s.record() != expected.dump()) return "installed tree with record " + s.record();
    if (fs::exists(fs::symlink_status(stageFolder(s.root, s.state)))) return "stage left after the move";
    return "new";
}

// Which of the things recovery looks at exist, and what the record says.
std::string journalState(const Scenario& s) {
    return std::to_string(fs::exists(s.root)) + std::to_string(!s.backups().empty()) +
           std::to_string(fs::exists(stageFolder(s.root, s.state))) +
           std::to_string(s.record().find(newRevision) != std::string::npos);
}

class CrashMatrix : public ::testing::Test {
protected:
    TempDir temp;
    ScopedHome home{temp / "home"};
    fs::path output = temp / "output.txt";
    fs::path base = temp / "scenario";

    int run(const Args& argv) { return runProgram(argv, output); }
    std::string lastOutput() { return readFile(output); }

    // How often each durable call happens in an undisturbed run.
    std::map<std::string, int> countCalls(const Args& args) {
        const fs::path log = temp / "trace.log";
        EXPECT_EQ(run(tracedDriver({"-o", log.string(), "-e", "trace=" + joined(durableCalls)}, args)), 0)
            << lastOutput();
        std::map<std::string, int> counts;
        std::ifstream in(log);
        std::string line;
        const std::regex call(R"(^(?:\d+\s+)?(\w+)\()");
        std::smatch match;
        while (std::getline(in, line))
            if (std::regex_search(line, match, call)) ++counts[match[1]];
        return counts;
    }

    std::vector<CrashPoint> durablePoints(const Args& args) {
        std::vector<CrashPoint> points;
        const auto counts = countCalls(args);
        std::cout << "[ durable  ] " << args[0] << ":";
        for (const auto& [call, count] : counts) std::cout << " " << call << " x" << count;
        std::cout << "\n";
        for (const auto& [call, count] : counts) {
            for (int n = 1; n <= count; ++n) {
                const std::string at = call + ":error=EIO:when=" + std::to_string(n);
                const std::string name = call + " #" + std::to_string(n);
                points.push_back({"kill before " + name, tracedDriver({"-o", "/dev/null", "-e", "trace=" + call, "-e",
                                                                       "inject=" + at + ":signal=KILL"},
                                                                      args)});
                points.push_back({"EIO from " + name,
                                  tracedDriver({"-o", "/dev/null", "-e", "trace=" + call, "-e", "inject=" + at}, args),
                                  false});
            }
        }
        return points;
    }

    // Every progress report of an undisturbed run, then every durable call.
    std::vector<CrashPoint> crashPoints(const std::function<Scenario()>& fresh, const std::string& command) {
        Scenario s = fresh();
        EXPECT_EQ(run(concat({crashDriver()}, operation(s, command))), 0) << lastOutput();
        std::smatch match;
        const std::string text = lastOutput();
        EXPECT_TRUE(std::regex_search(text, match, std::regex(R"(reports (\d+))"))) << text;
        const long reports = match.empty() ? 0 : std::stol(match[1]);
        std::cout << "[ progress ] " << command << ": " << reports << " reports\n";
        std::vector<CrashPoint> points;
        for (long k = 1; k <= reports; ++k)
            points.push_back({"kill in progress report " + std::to_string(k), concat({crashDriver()}, operation(s, command, k))});
        s = fresh();
        auto durable = durablePoints(operation(s, command));
        points.insert(points.end(), durable.begin(), durable.end());
        return points;
    }

    // From a state that holds a journal: kills recovery at each of its durable calls,
    // runs it again, and expects exactly the state one undisturbed recovery reaches.
    // Leaves the original state in place.
    void expectIdempotentRecovery(const Scenario& s, const std::string& label) {
        const fs::path original = temp / "original";
        fs::rename(s.games, original);
        auto restore = [&] {
            resetFolder(s.games);
            fs::copy(original, s.games, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        };
        const Args recoverArgs = operation(s, "recover");
        restore();
        ASSERT_EQ(run(concat({crashDriver()}, recoverArgs)), 0) << label << ": " << lastOutput();
        const auto expected = snapshot(s.games, false);
        restore();
        const auto points = durablePoints(recoverArgs);
        EXPECT_FALSE(points.empty()) << label;
        for (const CrashPoint& point : points) {
            if (!point.kills) continue;
            restore();
            EXPECT_EQ(run(point.argv), -SIGKILL) << label << ", recovery " << point.name << ": " << lastOutput();
            EXPECT_EQ(run(concat({crashDriver()}, recoverArgs)), 0) << label << ", recovery " << point.name << ": " << lastOutput();
            EXPECT_EQ(snapshot(s.games, false), expected) << label << ", recovery " << point.name;
        }
        removeTree(s.games);
        fs::rename(original, s.games);
    }
};

// An update and a first installation, killed or failing anywhere, end after recovery
// in one of two whole states and never between them: the old release or the new one,
// nothing or the whole release. The update includes a large file listed in chunks,
// assembled from the installed file and the cache: a kill while it is put together
// leaves the old release too.
TEST_F(CrashMatrix, AnUpdateOrAFirstInstallationKilledOrFailingAnywhereEndsInOneOfItsTwoWholeStates) {
    struct Case {
        std::string name;  // also names the recoveries it checks
        std::string command;
        bool installed, chunked;
        std::set<std::string> outcomes;  // each is reached, and no other
        std::size_t journalStates;       // at least this many states with a journal
    };
    const std::vector<Case> cases = {
        // Journal with the old tree in place, with only the backup, with both trees, and
        // with both trees and the new record.
        {"update", "update", true, true, {"new", "old"}, 4},
        // Journal with the stage, with the tree in place, and with the record written.
        {"installation", "install", false, false, {"new", "nothing"}, 3},
    };
    // A lambda, so that a failed ASSERT ends only its own case.
    const auto check = [&](const Case& c) {
        const auto fresh = [&] { return Scenario(base, c.installed, c.chunked); };
        std::set<std::string> outcomes, journalStates;
        for (const CrashPoint& point : crashPoints(fresh, c.command)) {
            Scenario s = fresh();
            const auto before = snapshot(s.root);
            const int code = run(point.argv);
            if (point.kills) {
                EXPECT_EQ(code, -SIGKILL) << point.name << ": " << lastOutput();
            } else {
                EXPECT_EQ(code, 1) << point.name << ": the failure went unnoticed: " << lastOutput();
            }
            if (s.journalPresent() && journalStates.insert(journalState(s)).second)
                expectIdempotentRecovery(s, c.name + ", " + point.name);
            ASSERT_EQ(run(concat({crashDriver()}, operation(s, "recover"))), 0) << point.name << ": " << lastOutput();
            const std::string outcome = c.command == "update" ? updateOutcome(s, before) : installOutcome(s);
            EXPECT_TRUE(c.outcomes.count(outcome)) << point.name << ": " << outcome;
            outcomes.insert(outcome);
        }
        std::cout << "[ journal  ] " << journalStates.size() << " states with a journal, recovery killed at each\n";
        EXPECT_EQ(outcomes, c.outcomes);
        EXPECT_GE(journalStates.size(), c.journalStates);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        check(c);
    }
}

// A repair killed or failing anywhere: after recovery the installation is the
// damaged tree exactly as it was (nothing had moved yet) or the repaired one, and
// the installed record and the rollback copy never change.
TEST_F(CrashMatrix, ARepairKilledOrFailingAnywhereEndsDamagedOrRepairedNeverBetween) {
    const auto fresh = [&] {
        Scenario s(base);
        const std::vector<ManifestEntry> files = manifestEntries(s.newManifest);
        activate(s.root, stage(s.root, files, plan(s.root, files), s.state, {}, {}, s.cache), s.state, s.newManifest);
        fs::remove(s.root / "Contents/MacOS/BWDGame");
        fs::resize_file(s.root / "Contents/Resources/locked/inner/deep.txt", 1);
        removeTree(s.root / "Contents/Resources/data");
        fs::remove(s.root / "Contents/Resources/Current");
        fs::create_symlink("locked", s.root / "Contents/Resources/Current");
        // The stage linked each content from the cache into place, so the file cut
        // short in place is cut short in the cache too; the repair takes the contents
        // from a cache filled again, as downloads would fill it.
        resetFolder(s.cache);
        seedCache(s.cache, newRelease());
        return s;
    };
    std::set<std::string> outcomes;
    int journals = 0;
    for (const CrashPoint& point : crashPoints(fresh, "repair")) {
        Scenario s = fresh();
        const auto damaged = snapshot(s.root, false);
        const std::string record = s.record();
        const auto backups = s.backups();
        const int code = run(point.argv);
        if (point.kills) {
            EXPECT_EQ(code, -SIGKILL) << point.name << ": " << lastOutput();
        } else {
            EXPECT_EQ(code, 1) << point.name << ": the failure went unnoticed: " << lastOutput();
        }
        if (s.journalPresent() && journals++ < 3) expectIdempotentRecovery(s, "repair, " + point.name);
        ASSERT_EQ(run(concat({crashDriver()}, operation(s, "recover"))), 0) << point.name << ": " << lastOutput();
        std::string outcome = "between: " + treeMismatch(s.root, s.newManifest);
        if (treeMismatch(s.root, s.newManifest).empty()) outcome = "repaired";
        if (snapshot(s.root, false) == damaged) outcome = "damaged";
        if (s.journalPresent()) outcome = "journal remains";
        if (fs::exists(s.state / "repair")) outcome = "repair folder left";
        EXPECT_TRUE(outcome == "damaged" || outcome == "repaired") << point.name << ": " << outcome;
        EXPECT_EQ(s.record(), record) << point.name;
        EXPECT_EQ(s.backups(), backups) << point.name;
        outcomes.insert(outcome);
    }
    EXPECT_EQ(outcomes, (std::set<std::string>{"damaged", "repaired"}));
    EXPECT_GT(journals, 0) << "no crash point fell between the journal and its removal";
}

// Failures that take activation down a path of its own, and what they leave before
// recovery runs.
TEST_F(CrashMatrix, InjectedRenameAndFlushFailuresLeaveTheStatesRecoveryExpects) {
    struct Case {
        std::string name;
        std::string command;
        std::string inject;
        std::string message;
        bool rootPresent, backupPresent, journalPresent, stagePresent;
        std::string afterRecovery;
    };
    const std::vector<Case> cases = {
        {"the stage cannot move into place: the old tree moves back", "update", "renameat2:error=EIO:when=2",
         "Input/output error", true, false, true, true, "old"},
        {"neither the stage nor the old tree can move: recovery restores the backup", "update",
         "renameat2:error=EIO:when=2+", "Input/output error", false, true, true, true, "old"},
        {"the old tree cannot move aside", "update", "renameat2:error=EIO:when=1", "Input/output error", true,
         false, true, true, "old"},
        {"the journal cannot be flushed: nothing moves", "update", "fsync:error=EIO:when=1",
         "Cannot flush update metadata.", true, false, false, true, "old"},
        {"the flush after the switch fails: the new tree stays for recovery to confirm", "update",
         "fsync:error=EIO:when=5", "Cannot flush update directory.", true, true, true, false, "new"},
        {"the first installation cannot move into place", "install", "renameat2:error=EIO:when=1",
         "Cannot install there. Choose an unused writable location.", false, false, true, true, "nothing"},
    };
    for (const Case& c : cases) {
        Scenario s(base, c.command == "update");
        const auto before = snapshot(s.root);
        EXPECT_EQ(run(tracedDriver({"-o", "/dev/null", "-e", "trace=" + c.inject.substr(0, c.inject.find(':')), "-e",
                                    "inject=" + c.inject},
                                   operation(s, c.command))),
                  1)
            << c.name;
        EXPECT_NE(lastOutput().find(c.message), std::string::npos) << c.name << ": " << lastOutput();
        EXPECT_EQ(fs::exists(s.root), c.rootPresent) << c.name;
        EXPECT_EQ(!s.backups().empty(), c.backupPresent) << c.name;
        EXPECT_EQ(s.journalPresent(), c.journalPresent) << c.name;
        EXPECT_EQ(fs::exists(stageFolder(s.root, s.state)), c.stagePresent) << c.name;
        ASSERT_EQ(run(concat({crashDriver()}, operation(s, "recover"))), 0) << c.name << ": " << lastOutput();
        EXPECT_EQ(c.command == "update" ? updateOutcome(s, before) : installOutcome(s), c.afterRecovery) << c.name;
    }
}

}  // namespace
}  // namespace bwd::testing
