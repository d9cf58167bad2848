// The order of flushes and renames, read from the system calls of real runs
// (strace -f -y) and compared with the order that the strategy comments at the top
// of fs/atomic.cpp and engine/activate.cpp give. The crash matrix kills with
// SIGKILL, which keeps the page cache, so a flush that is missing or comes too late
// passes there; here it shows.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>

#include "engine/journal.hpp"
#include "engine/stage.hpp"
#include "crash_driver_path.hpp"
#include "scenario.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "support/strace.hpp"

namespace bwd::testing {
namespace {
namespace fs = std::filesystem;

using Steps = std::vector<std::string>;

const std::set<std::string> durableCalls = {"fsync",     "fdatasync", "syncfs", "rename", "renameat",
                                            "renameat2", "unlink",    "unlinkat", "mkdir", "mkdirat"};

// Turns the paths of one run into names that do not depend on the run: relative to
// the base folder, with the state folder, the installation, random temporary names
// and backup numbers replaced by fixed words.
class Names {
public:
    Names(const fs::path& base, const fs::path& root, const fs::path& state)
        : base_(base.string() + "/"), root_(root.string()), state_(state.string()) {}

    std::string operator()(std::string path) {
        for (auto [from, to] : {std::pair{state_, std::string("state")}, {root_, std::string("root")}}) {
            if (path == from || path.starts_with(from + "/")) path = to + path.substr(from.size());
        }
        if (path.starts_with(base_)) path = path.substr(base_.size());
        path = std::regex_replace(path, std::regex(R"(\.[0-9a-f]{16}\.tmp)"), ".tmp");
        std::smatch match;
        if (std::regex_search(path, match, std::regex(R"(backup-\d+)"))) {
            auto [it, added] = backups_.try_emplace(match.str(), std::string("backup-") + char('A' + backups_.size()));
            path = match.prefix().str() + it->second + match.suffix().str();
        }
        return path;
    }

private:
    std::string base_, root_, state_;
    std::map<std::string, std::string> backups_;
};

// The successful durable calls of a trace, one line each: "fsync state",
// "rename state/transaction.json.tmp -> state/transaction.json", ...
Steps durableSteps(const fs::path& log, Names names) {
    const std::regex call(R"(^(?:\d+\s+)?(\w+)\((.*)\)\s+=\s+(-?\d+))");
    const std::regex quoted(R"re("((?:[^"\\]|\\.)*)")re");
    const std::regex descriptor(R"(^\d+<([^>]*)>)");
    Steps steps;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch match;
        if (!std::regex_search(line, match, call) || !durableCalls.count(match[1]) || match[3] != "0") continue;
        const std::string name = match[1], args = match[2];
        std::vector<std::string> paths;
        for (auto it = std::sregex_iterator(args.begin(), args.end(), quoted); it != std::sregex_iterator(); ++it)
            paths.push_back(names((*it)[1]));
        std::smatch fd;
        if (name == "fsync" || name == "fdatasync" || name == "syncfs") {
            if (std::regex_search(args, fd, descriptor)) steps.push_back(name + " " + names(fd[1]));
        } else if (name.starts_with("rename") && paths.size() >= 2) {
            steps.push_back("rename " + paths[0] + " -> " + paths[1]);
        } else if (!paths.empty()) {
            steps.push_back((name.starts_with("unlink") ? "unlink " : "mkdir ") + paths[0]);
        }
    }
    return steps;
}

std::string show(const Steps& steps) {
    std::string text;
    for (const std::string& step : steps) text += "\n  " + step;
    return text;
}

// The steps from the first one that starts with `from`.
Steps startingAt(const Steps& steps, const std::string& from) {
    for (auto it = steps.begin(); it != steps.end(); ++it)
        if (it->starts_with(from)) return Steps(it, steps.end());
    return {};
}

// Writing a document: the temporary file is flushed before the rename, and the
// folder after it.
Steps documentWrite(const std::string& file) {
    return {"fsync " + file + ".tmp", "rename " + file + ".tmp -> " + file, "fsync " + fs::path(file).parent_path().string()};
}

Steps join(std::initializer_list<Steps> parts) {
    Steps all;
    for (const Steps& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

class DurableOrder : public ::testing::Test {
protected:
    TempDir temp;
    ScopedHome home{temp / "home"};
    fs::path output = temp / "output.txt";
    fs::path log = temp / "trace.log";
    fs::path base = temp / "scenario";

    // Runs the crash driver under strace and returns its durable steps.
    Steps trace(const Scenario& s, const std::vector<std::string>& args) {
        std::vector<std::string> driver{crashDriver()};
        driver.insert(driver.end(), args.begin(), args.end());
        const auto argv =
            traced({"-y", "-s", "4096", "-o", log.string(), "-e", "signal=none", "-e", "trace=%file,%desc"}, driver);
        EXPECT_EQ(runProgram(argv, output), 0) << readFile(output);
        return durableSteps(log, Names(s.base, s.root, s.state));
    }
    std::vector<std::string> operation(const Scenario& s, const std::string& command) {
        return {command, s.root.string(), s.state.string(), s.cache.string(), s.newManifestFile.string(), "0"};
    }
};

// The stage's record of its files becomes the installation's; the flush of the
// installed record's folder that follows makes the rename durable.
const Steps takeRecord = {"rename state/staged-files -> state/installed-files"};

// The steps of a switch, as engine/activate.cpp orders them, for a stage folder.
Steps updateSwitch(const std::string& stage) {
    return join({{"syncfs " + stage},
                 documentWrite("state/transaction.json"),
                 {"rename root -> state/backup-A", "fsync games", "fsync state"},
                 {"rename " + stage + " -> root", "fsync games"},
                 takeRecord,
                 documentWrite("state/installed.json"),
                 {"unlink state/transaction.json", "fsync state"}});
}

TEST_F(DurableOrder, AnUpdateFlushesInTheOrderOfItsStrategy) {
    Scenario s(base);
    const Steps steps = startingAt(trace(s, operation(s, "update")), "syncfs");
    // Staging's own flush of the whole stage, then the switch.
    const Steps expected = join({{"syncfs state/stage.app"}, updateSwitch("state/stage.app")});
    EXPECT_EQ(steps, expected) << "traced:" << show(steps) << "\nexpected:" << show(expected);
}

TEST_F(DurableOrder, AFirstInstallationFlushesInTheOrderOfItsStrategy) {
    Scenario s(base, /*installed=*/false);
    const Steps steps = startingAt(trace(s, operation(s, "install")), "syncfs");
    const Steps expected = join({{"syncfs state/stage.app", "syncfs state/stage.app"},
                                 documentWrite("state/transaction.json"),
                                 {"rename state/stage.app -> root", "fsync games", "fsync state"},
                                 takeRecord,
                                 documentWrite("state/installed.json"),
                                 {"unlink state/transaction.json", "fsync state"}});
    EXPECT_EQ(steps, expected) << "traced:" << show(steps) << "\nexpected:" << show(expected);
}

// A stage kept ready, as engine/ready_stage.cpp orders it: the stage's own flush, its
// rename to the ready folder and its record of files moved beside it, both made
// durable, and only then the record that commits it.
TEST_F(DurableOrder, AStageKeptReadyIsDurableBeforeItsRecord) {
    Scenario s(base);
    fs::create_directories(temp / "service");
    std::vector<std::string> args = operation(s, "ready");
    args.push_back((temp / "service").string());
    const Steps steps = startingAt(trace(s, args), "syncfs");
    const Steps expected = join({{"syncfs state/stage.app", "rename state/stage.app -> state/ready.app",
                                  "rename state/staged-files -> state/ready-files", "fsync state"},
                                 documentWrite("state/ready.json")});
    EXPECT_EQ(steps, expected) << "traced:" << show(steps) << "\nexpected:" << show(expected);
}

TEST_F(DurableOrder, ARollbackFlushesInTheOrderOfItsStrategy) {
    Scenario s(base);
    std::vector<std::string> update{crashDriver()};
    for (const std::string& arg : operation(s, "update")) update.push_back(arg);
    ASSERT_EQ(runProgram(update, output), 0) << readFile(output);
    const Steps steps = trace(s, {"rollback", s.root.string(), s.state.string(), oldRevision});
    // The backup of the update (backup-A once named) is the stage; the tree it
    // replaces goes to a new backup.
    const Steps expected = join({{"syncfs state/backup-A"},
                                 documentWrite("state/transaction.json"),
                                 {"rename root -> state/backup-B", "fsync games", "fsync state"},
                                 {"rename state/backup-A -> root", "fsync games"},
                                 documentWrite("state/installed.json"),
                                 {"unlink state/transaction.json", "fsync state"}});
    EXPECT_EQ(startingAt(steps, "syncfs"), expected) << "traced:" << show(steps) << "\nexpected:" << show(expected);
}

// A repair (here of the old release's tree against the new manifest): its folder is
// flushed whole before the journal, every move into the game and every entry of
// the player's kept aside comes after the journal and before the one flush of the
// game's file system, and only then does the journal go.
TEST_F(DurableOrder, ARepairFlushesInTheOrderOfItsStrategy) {
    Scenario s(base);
    const Steps steps = startingAt(trace(s, operation(s, "repair")), "syncfs");
    const auto first = [&](const std::string& prefix) {
        return std::find_if(steps.begin(), steps.end(), [&](const std::string& step) { return step.starts_with(prefix); }) -
               steps.begin();
    };
    const Steps journal = documentWrite("state/transaction.json");
    const auto journalAt = std::search(steps.begin(), steps.end(), journal.begin(), journal.end()) - steps.begin();
    const auto flushAt = first("syncfs root");
    const std::string traced = "traced:" + show(steps);
    ASSERT_FALSE(steps.empty()) << traced;
    EXPECT_EQ(steps.front(), "syncfs state/repair") << traced;
    ASSERT_LT(journalAt, static_cast<std::ptrdiff_t>(steps.size())) << traced;
    ASSERT_LT(flushAt, static_cast<std::ptrdiff_t>(steps.size())) << traced;
    std::size_t moves = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const bool intoTheGame = steps[i].starts_with("rename state/repair/");
        const bool keptAside = steps[i].starts_with("rename root/");
        if (!intoTheGame && !keptAside) continue;
        moves += intoTheGame;
        EXPECT_GT(static_cast<std::ptrdiff_t>(i), journalAt + 2) << steps[i] << "\n" << traced;
        EXPECT_LT(static_cast<std::ptrdiff_t>(i), flushAt) << steps[i] << "\n" << traced;
    }
    EXPECT_GT(moves, 0u) << traced;
    const Steps commit = {"unlink state/transaction.json", "fsync state"};
    ASSERT_GE(steps.size(), 2u);
    EXPECT_EQ(Steps(steps.end() - 2, steps.end()), commit) << traced;
}

TEST_F(DurableOrder, RecoveryFlushesEachMoveBeforeItEndsTheJournal) {
    struct Case {
        std::string name;
        std::function<void(const Scenario&)> arrange;
        Steps expected;
    };
    const std::string backup = "backup-1700000000000000";
    auto journal = [&](const Scenario& s) {
        writeFile(journalFile(s.state), nlohmann::json{{"root", s.root.string()},
                                                       {"backup", backup},
                                                       {"sequence", 2},
                                                       {"revision", newRevision}}
                                             .dump());
    };
    const std::vector<Case> cases = {
        {"roll back: only the backup is there",
         [&](const Scenario& s) {
             journal(s);
             fs::rename(s.root, s.state / backup);
         },
         {"rename state/backup-A -> root", "fsync games", "unlink state/transaction.json", "fsync state"}},
        {"roll forward: both trees are there",
         [&](const Scenario& s) {
             journal(s);
             buildTree(s.state / backup, oldRelease());
         },
         join({documentWrite("state/installed.json"), {"unlink state/transaction.json", "fsync state"}})},
        {"nothing moved yet",
         [&](const Scenario& s) { journal(s); },
         {"unlink state/transaction.json", "fsync state"}},
    };
    for (const Case& c : cases) {
        Scenario s(base);
        c.arrange(s);
        const Steps steps = trace(s, {"recover", s.root.string(), s.state.string()});
        EXPECT_EQ(steps, c.expected) << c.name << "\ntraced:" << show(steps) << "\nexpected:" << show(c.expected);
    }
}

// A document written into folders that do not exist yet: each new folder's name is
// flushed into its parent before the document is published in it.
TEST_F(DurableOrder, ADocumentInNewFoldersFlushesEachFolderIntoItsParent) {
    Scenario s(base);
    const fs::path target = base / "support/Versions/abc/launcher.json";
    fs::create_directories(base / "support");
    const Steps steps = trace(s, {"write", target.string(), "{}"});
    const Steps expected = join({{"mkdir support/Versions", "fsync support", "mkdir support/Versions/abc",
                                  "fsync support/Versions"},
                                 documentWrite("support/Versions/abc/launcher.json")});
    EXPECT_EQ(steps, expected) << "traced:" << show(steps) << "\nexpected:" << show(expected);
}

}  // namespace
}  // namespace bwd::testing
