/*
 * Exercises the switch that puts a staged release in place: activate for updates and rollbacks,
 * installNew for a first installation. Each test builds a Scenario on disk, stages the new release
 * with stageNew, hands that folder to the switch and then compares the root, the state folder, the
 * journal and the installed record. The refusal tests change the disk between staging and
 * switching, so the error comes from the switch itself. A successful switch uses up its stage, so
 * a further update has to stage again.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "engine/activate.hpp"
#include "engine/journal.hpp"
#include "engine/plan.hpp"
#include "engine/recover.hpp"
#include "engine/stage.hpp"
#include "scenario.hpp"
#include "support/errors.hpp"
#include "support/temp_dir.hpp"

namespace bwd::testing {
namespace {
namespace fs = std::filesystem;

// Contents must come from the installed tree or the scenario's cache; a blob missing from both
// fails the test here.
const ObtainBlob noDownloads = [](const PendingDownload&) {
    throw std::runtime_error("unexpected download");
};

class ActivateTest : public ::testing::Test {
protected:
    TempDir temp;
    // Must stay below temp: members are initialised in declaration order, and this path is built
    // from temp.
    ScopedHome home{temp / "home"};

    fs::path stageNew(const Scenario& s) {
        // The plan is made against the root as it is now, so repeated updates must call this again
        // after each switch.
        return stage(s.root, manifestEntries(s.newManifest), plan(s.root, manifestEntries(s.newManifest)), s.state, noDownloads, {}, s.cache);
    }
};

TEST_F(ActivateTest, AnUpdateKeepsTheOldTreeAsBackupAndRecordsTheNewRelease) {
    Scenario s(temp / "s");
    // Taken before the switch, because afterwards the old tree is found only under the backup's
    // name.
    const auto oldTree = snapshot(s.root);
    std::vector<int> steps;
    activate(s.root, stageNew(s), s.state, s.newManifest, [&](int step) { steps.push_back(step); });
    EXPECT_EQ(steps, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(s.journalPresent());
    EXPECT_EQ(treeMismatch(s.root, s.newManifest), "");
    ASSERT_EQ(s.backups().size(), 1u);
    const std::string backup = s.backups()[0];
    // "backup-" is 7 characters, so the whole name has 23.
    EXPECT_EQ(backup.size(), std::string("backup-").size() + 16);
    EXPECT_EQ(snapshot(s.state / backup), oldTree);
    // nlohmann::json keeps object keys sorted, so comparing the dumped text does not depend on the
    // order written here.
    EXPECT_EQ(s.record(), nlohmann::json({{"backup", backup}, {"revision", newRevision}, {"sequence", 2}}).dump());
    EXPECT_FALSE(fs::exists(stageFolder(s.root, s.state)));
}

// Only the backup the installed record names can ever be restored: every switch
// leaves exactly that one, and never touches what the engine did not make there.
TEST_F(ActivateTest, ThreeUpdatesLeaveOnlyTheNamedBackupAndItStillRestores) {
    Scenario s(temp / "s");
    // Three decoys that each meet only part of the rule for a made backup: a link with a fitting
    // name, a plain file with a fitting name, and a real folder whose name has no digits. The
    // link's target is created below, so it leads to a real folder when the updates run.
    fs::create_directory_symlink(temp / "elsewhere", s.state / "backup-1");
    writeFile(s.state / "backup-2", "not a folder");
    fs::create_directories(s.state / "backup-of-the-player");
    fs::create_directories(temp / "elsewhere/kept");
    // The backup folders an update makes: "backup-" and digits, real folders.
    auto madeBackups = [&] {
        std::vector<std::string> folders;
        // symlink_status looks at the entry itself; a plain is_directory would follow backup-1 to
        // its target and count it.
        for (const std::string& name : s.backups())
            if (isBackupName(name) && fs::is_directory(fs::symlink_status(s.state / name))) folders.push_back(name);
        return folders;
    };
    // Names are gathered after every round because each switch removes the previous backup; three
    // distinct names at the end show that none was reused.
    std::set<std::string> made;
    for (int update = 0; update < 3; ++update) {
        activate(s.root, stageNew(s), s.state, s.newManifest);
        for (const std::string& name : madeBackups()) made.insert(name);
    }
    EXPECT_EQ(made.size(), 3u) << "each switch made a backup of its own";
    const std::string named = nlohmann::json::parse(s.record()).at("backup");
    EXPECT_EQ(madeBackups(), std::vector<std::string>{named});
    EXPECT_TRUE(fs::is_symlink(s.state / "backup-1"));
    // Had the cleanup followed the backup-1 link, this folder would be gone.
    EXPECT_TRUE(fs::is_directory(temp / "elsewhere/kept"));
    EXPECT_EQ(readFile(s.state / "backup-2"), "not a folder");
    EXPECT_TRUE(fs::is_directory(s.state / "backup-of-the-player"));

    // The later updates installed the same release over itself, so the named backup holds the new
    // release, and restoring it must again match newManifest.
    activate(s.root, s.state / named, s.state, nlohmann::json{{"sequence", 2}, {"revision", newRevision}});
    EXPECT_EQ(treeMismatch(s.root, s.newManifest), "");
    const std::string afterRollback = nlohmann::json::parse(s.record()).at("backup");
    // The rollback moves the named folder into the root and puts the replaced tree aside under a
    // fresh name, so the record has to name that one.
    EXPECT_NE(afterRollback, named);
    EXPECT_TRUE(fs::is_directory(s.state / afterRollback));
    EXPECT_FALSE(fs::exists(s.state / named));
}

TEST_F(ActivateTest, AFirstInstallationMovesTheStageInAndRecordsNoBackup) {
    Scenario s(temp / "s", /*installed=*/false);
    std::vector<int> steps;
    installNew(s.root, stageNew(s), s.state, s.newManifest, [&](int step) { steps.push_back(step); });
    // One step fewer than an update, which reports 0, 1 and 2.
    EXPECT_EQ(steps, (std::vector<int>{0, 1}));
    EXPECT_FALSE(s.journalPresent());
    EXPECT_EQ(treeMismatch(s.root, s.newManifest), "");
    // The backup key is absent altogether, not null or empty.
    EXPECT_EQ(s.record(), nlohmann::json({{"revision", newRevision}, {"sequence", 2}}).dump());
}

TEST_F(ActivateTest, AFirstInstallationOntoAnythingExistingFailsBeforeAnyJournal) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> occupy;
    };
    // The dangling link is the subtle case: fs::exists follows it and reports nothing there, so
    // such a check alone would miss it.
    const std::vector<Case> cases = {
        {"an empty folder", [](const fs::path& root) { fs::create_directory(root); }},
        {"a file", [](const fs::path& root) { writeFile(root, "x"); }},
        {"a dangling link", [](const fs::path& root) { fs::create_symlink("nowhere", root); }},
    };
    for (const Case& c : cases) {
        Scenario s(temp / "s", false);
        const fs::path staged = stageNew(s);
        // Occupied only after staging, as when something appears at the chosen place in the
        // meantime.
        c.occupy(s.root);
        EXPECT_EQ(errorOf([&] { installNew(s.root, staged, s.state, s.newManifest); }),
                  "That location already exists. Choose another installation folder.")
            << c.name;
        EXPECT_FALSE(s.journalPresent()) << c.name;
        EXPECT_EQ(treeMismatch(staged, s.newManifest), "") << c.name;
    }
}

TEST_F(ActivateTest, AFirstInstallationTakesItsStageOnlyFromTheStateFolder) {
    Scenario s(temp / "s", false);
    const fs::path staged = stageNew(s);
    // Still below the state folder but one level too deep, so a check that the path merely starts
    // with the state folder would accept it.
    const fs::path elsewhere = s.state / "deeper" / "stage.app";
    fs::create_directories(elsewhere.parent_path());
    fs::rename(staged, elsewhere);
    EXPECT_EQ(errorOf([&] { installNew(s.root, elsewhere, s.state, s.newManifest); }),
              "Unsafe installation staging path.");
    EXPECT_FALSE(s.journalPresent());
    EXPECT_FALSE(fs::exists(s.root));
}

TEST_F(ActivateTest, AJournalThatCannotBeWrittenLeavesEverythingInPlace) {
    struct Case {
        std::string name;
        fs::path base;
        std::function<void(const Scenario&)> arrange;
        std::string message;  // empty: the file system's own error
    };
    // The first case works because a regular file cannot take the place of a directory. In the
    // second, the bytes ff and fe never occur in valid UTF-8.
    const std::vector<Case> cases = {
        {"a folder holds the journal's name", temp / "s",
         [](const Scenario& s) { fs::create_directories(journalFile(s.state) / "inner"); }, ""},
        {"the root's path is not UTF-8", temp / "s\xff\xfe", [](const Scenario&) {},
         "The installation folder's name cannot be used. Choose another installation folder."},
    };
    for (const Case& c : cases) {
        Scenario s(c.base);
        const fs::path staged = stageNew(s);
        c.arrange(s);
        const auto before = snapshot(s.root);
        const std::string message = errorOf([&] { activate(s.root, staged, s.state, s.newManifest); });
        EXPECT_NE(message, "no error") << c.name;
        // The first case is left out because its own folder sits at the journal's name, so
        // presence would prove nothing.
        if (!c.message.empty()) {
            EXPECT_EQ(message, c.message) << c.name;
            EXPECT_FALSE(s.journalPresent()) << c.name;
        }
        EXPECT_EQ(snapshot(s.root), before) << c.name;
        EXPECT_TRUE(s.backups().empty()) << c.name;
        EXPECT_EQ(treeMismatch(staged, s.newManifest), "") << c.name;
    }
}

// The game app was moved or trashed while the update downloaded: the switch stops
// before its journal, so nothing is left that could lock the installation.
TEST_F(ActivateTest, AnInstallationThatWentAwayGetsNoJournal) {
    Scenario s(temp / "s");
    const fs::path staged = stageNew(s);
    fs::rename(s.root, temp / "Trash.app");
    EXPECT_EQ(errorOf([&] { activate(s.root, staged, s.state, s.newManifest); }),
              "The installed game is no longer there. Reopen the launcher.");
    EXPECT_FALSE(s.journalPresent());
    EXPECT_TRUE(s.backups().empty());
    // symlink_status also notices a dangling link left at the root, which a plain exists would
    // not.
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.root)));
    // With no journal there is nothing to recover, and the result is a null JSON value.
    EXPECT_TRUE(recover(s.root, s.state).is_null());
}

TEST_F(ActivateTest, OnlyAStageOrBackupFolderOfTheStateFolderIsSwitchedIn) {
    struct Case {
        std::string name;
        // Rearranges the finished stage and returns the path to hand to activate. The tree behind
        // that path stays a complete release, so only its place, name or kind can cause the
        // refusal.
        std::function<fs::path(const Scenario&, const fs::path& staged)> stage;
    };
    const std::vector<Case> cases = {
        {"a folder outside the state folder",
         [&](const Scenario&, const fs::path& staged) {
             fs::rename(staged, temp / "elsewhere.app");
             return temp / "elsewhere.app";
         }},
        {"a folder of another name",
         [](const Scenario& s, const fs::path& staged) {
             fs::rename(staged, s.state / "cache.app");
             return s.state / "cache.app";
         }},
        {"a link named as a stage",
         [&](const Scenario&, const fs::path& staged) {
             fs::rename(staged, temp / "elsewhere.app");
             fs::create_directory_symlink(temp / "elsewhere.app", staged);
             return staged;
         }},
        {"a link named as a backup",
         [&](const Scenario& s, const fs::path& staged) {
             fs::rename(staged, temp / "elsewhere.app");
             fs::create_directory_symlink(temp / "elsewhere.app", s.state / "backup-1");
             return s.state / "backup-1";
         }},
    };
    for (const Case& c : cases) {
        Scenario s(temp / "s");
        // Must come before the next case's rename, which cannot replace a folder that still has
        // contents.
        removeTree(temp / "elsewhere.app");  // a release tree, with read-only folders
        const fs::path stage = c.stage(s, stageNew(s));
        // Taken after the rearrangement and over the whole games folder, so a change beside the
        // root shows as well.
        const auto before = snapshot(s.games);
        EXPECT_EQ(errorOf([&] { activate(s.root, stage, s.state, s.newManifest); }),
                  "Unsafe installation staging path.")
            << c.name;
        EXPECT_EQ(snapshot(s.games), before) << c.name;
    }
}

// Restoring the previous version switches its backup folder back in as a stage.
// A tree whose links lead out of it never becomes the game, whatever checked it
// before: the switch follows each link through the links it meets.
TEST_F(ActivateTest, AStageWhoseLinksLeadOutOfItIsNotSwitchedIn) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> links;  // path in the stage, target
    };
    // In the last case, top leads from Contents/Resources up two levels to the stage's own root,
    // which is still inside. Read as text, top/.. is just Contents/Resources; followed, it is the
    // parent of the stage's root, which is outside.
    const std::vector<Case> cases = {
        {"a link climbing out", {{"Contents/out", "../.."}}},
        {"an absolute link", {{"Contents/out", "/etc"}}},
        {"two links that each stay inside as text", {{"Contents/Resources/top", "../.."}, {"Contents/Resources/up", "top/.."}}},
    };
    for (const Case& c : cases) {
        Scenario s(temp / "s");
        const fs::path staged = stageNew(s);
        // Added after staging, so only the switch's own check can catch them.
        for (const auto& [path, target] : c.links) fs::create_symlink(target, staged / path);
        const auto before = snapshot(s.root);
        EXPECT_EQ(errorOf([&] { activate(s.root, staged, s.state, s.newManifest); }), "Invalid staged symlink.")
            << c.name;
        EXPECT_FALSE(s.journalPresent()) << c.name;
        EXPECT_EQ(snapshot(s.root), before) << c.name;
        EXPECT_EQ(s.record(), s.oldRecord) << c.name;
    }
}

TEST_F(ActivateTest, ARollbackSwitchesTheBackupBackIn) {
    Scenario s(temp / "s");
    activate(s.root, stageNew(s), s.state, s.newManifest);
    const std::string backup = s.backups().at(0);
    // A rollback passes just these two fields instead of a manifest. The sequence stays at 2, that
    // of the release being left, while the revision goes back to the old one.
    activate(s.root, s.state / backup, s.state, nlohmann::json{{"sequence", 2}, {"revision", oldRevision}});
    EXPECT_EQ(treeMismatch(s.root, s.oldManifest), "");
    EXPECT_FALSE(fs::exists(s.state / backup));
    EXPECT_FALSE(s.journalPresent());
}

}  // namespace
}  // namespace bwd::testing
