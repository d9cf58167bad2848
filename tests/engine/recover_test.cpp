/*
 * Exercises recover(), which reads the journal of an interrupted switch and settles it from what
 * is found on disk. Depending on whether the root, the backup or the stage exists, it restores the
 * old release, confirms the new one by writing its record, or just ends the journal. The fixture
 * supplies a scenario and builders for the two kinds of journal, one for an update and one for a
 * first installation. Tests arrange the folders, write a journal, call recover() and compare tree,
 * record and journal. Journals that are malformed, name another root or name an unsuitable path
 * must fail and leave everything as it was.
 */
#include <gtest/gtest.h>

#include <functional>

#include "engine/journal.hpp"
#include "engine/recover.hpp"
#include "engine/stage.hpp"
#include "scenario.hpp"
#include "support/errors.hpp"
#include "support/temp_dir.hpp"

namespace bwd::testing {
namespace {
namespace fs = std::filesystem;

class RecoverTest : public ::testing::Test {
protected:
    TempDir temp;
    ScopedHome home{temp / "home"};
    // Tests that loop build another Scenario at this same path to reset the disk, and go on using
    // the paths of s.
    Scenario s{temp / "s"};
    std::string backup = "backup-1700000000000000";

    void writeJournal(const nlohmann::json& journal) { writeFile(journalFile(s.state), journal.dump()); }
    // An update journal names the backup that holds the old release. Tests change single keys of
    // it to get the unsafe variants.
    nlohmann::json updateJournal() {
        return {{"root", s.root.string()}, {"backup", backup}, {"sequence", 2}, {"revision", newRevision}};
    }
    // The journal of a first installation has no old release to go back to: it carries the fresh
    // flag and the name of the stage instead of a backup.
    nlohmann::json freshJournal() {
        return {{"root", s.root.string()}, {"fresh", true}, {"staged", "stage.app"}, {"sequence", 2},
                {"revision", newRevision}};
    }
    // The record is compared as text. The JSON library sorts object keys, so the order of
    // insertion here does not matter: with a backup the text begins with "backup", then
    // "revision", then "sequence".
    std::string newRecord(bool withBackup) {
        nlohmann::json record{{"revision", newRevision}, {"sequence", 2}};
        if (withBackup) record["backup"] = backup;
        return record.dump();
    }
};

TEST_F(RecoverTest, WithoutAJournalReturnsNullAndTouchesNothing) {
    // Includes modification times, so even a file rewritten with the same content would show up as
    // a change.
    const auto before = snapshot(s.games);
    EXPECT_TRUE(recover(s.root, s.state).is_null());
    EXPECT_EQ(snapshot(s.games), before);
}

TEST_F(RecoverTest, UpdateJournalsFollowTheDecisionTable) {
    struct Case {
        std::string name;
        bool root, backup;
        std::string tree;    // what root holds afterwards: "old", "new" or "" (nothing)
        bool newRecord;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"root without backup: the switch never happened", true, false, "old", false, "no error"},
        {"backup without root: the old release comes back", false, true, "old", false, "no error"},
        {"root and backup: the new release is confirmed", true, true, "new", true, "no error"},
        // The installation went away before the first rename: nothing to restore,
        // and a journal that stayed would lock the installation for good.
        {"neither: the first rename never happened", false, false, "", false, "no error"},
    };
    for (const Case& c : cases) {
        Scenario fresh(temp / "s");
        // The rename alone gives the state between the two moves of a switch: the old release in
        // the backup and nothing at root. With both flags set, the new release is then built at
        // root, as after a finished switch.
        if (c.backup) fs::rename(s.root, s.state / backup);
        if (c.root && c.backup) buildTree(s.root, newRelease());
        if (!c.root && !c.backup) removeTree(s.root);
        writeJournal(updateJournal());
        // A settled journal is also the return value, which lets a caller see what was recovered.
        // errorOf gives "no error" when nothing is thrown.
        const std::string message = errorOf([&] { EXPECT_EQ(recover(s.root, s.state), updateJournal()); });
        EXPECT_EQ(message, c.message) << c.name;
        EXPECT_EQ(s.journalPresent(), c.message != "no error") << c.name;
        if (c.tree == "old") {
            EXPECT_EQ(treeMismatch(s.root, s.oldManifest), "") << c.name;
        }
        if (c.tree == "new") {
            EXPECT_EQ(treeMismatch(s.root, s.newManifest), "") << c.name;
        }
        // Only the row with both folders changes the record, to revision newRevision with sequence
        // 2 and the name of the backup. In the other rows the old record has to survive.
        EXPECT_EQ(s.record(), c.newRecord ? newRecord(true) : s.oldRecord) << c.name;
        // A confirmed update keeps its backup. With the backup alone, the folder has been moved to
        // root and is gone from here.
        EXPECT_EQ(fs::exists(s.state / backup), c.root && c.backup) << c.name;
    }
}

TEST_F(RecoverTest, FirstInstallationJournalsFollowTheDecisionTable) {
    struct Case {
        std::string name;
        std::function<void(const Scenario&)> arrange;
        bool recorded;
    };
    // Only a real folder at root counts as an installation and gets a record. A file or a link
    // there does not, even if the link leads to a complete release.
    const std::vector<Case> cases = {
        {"the stage is still there", [](const Scenario& s) { buildTree(s.state / "stage.app", newRelease()); },
         false},
        {"the tree is in place", [](const Scenario& s) { buildTree(s.root, newRelease()); }, true},
        {"nothing at root", [](const Scenario&) {}, false},
        {"a file at root", [](const Scenario& s) { writeFile(s.root, "x"); }, false},
        {"a link to a folder at root",
         [](const Scenario& s) {
             buildTree(s.games / "real", newRelease());
             fs::create_symlink(s.games / "real", s.root);
         },
         false},
    };
    for (const Case& c : cases) {
        Scenario fresh(temp / "s", /*installed=*/false);
        c.arrange(s);
        // Noted before the call, so that the last check shows recover() neither removes a waiting
        // stage nor creates one.
        const bool stagePresent = fs::exists(s.state / "stage.app");
        writeJournal(freshJournal());
        EXPECT_EQ(recover(s.root, s.state), freshJournal()) << c.name;
        EXPECT_FALSE(s.journalPresent()) << c.name;
        EXPECT_EQ(s.record(), c.recorded ? newRecord(false) : "") << c.name;
        EXPECT_EQ(fs::exists(s.state / "stage.app"), stagePresent) << c.name;
    }
}

TEST_F(RecoverTest, UnsafeOrForeignJournalsFailAndStay) {
    struct Case {
        std::string name;
        // Every case is handed both journals by value, changes the one it needs and returns it, so
        // no change leaks into the next case.
        std::function<nlohmann::json(nlohmann::json update, nlohmann::json fresh)> journal;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"root with a trailing slash",
         [&](nlohmann::json j, nlohmann::json) {
             // It leads to the same folder, but the root must match as text, so the extra slash is
             // enough to make the journal foreign.
             j["root"] = s.root.string() + "/";
             return j;
         },
         "Update recovery belongs to another installation."},
        {"root not a string",
         [](nlohmann::json j, nlohmann::json) {
             // A value of the wrong type has to give the same refusal as a foreign root, not an
             // error of the JSON library.
             j["root"] = 5;
             return j;
         },
         "Update recovery belongs to another installation."},
        {"backup leaving the state folder",
         [](nlohmann::json j, nlohmann::json) {
             j["backup"] = "../elsewhere";
             return j;
         },
         "Unsafe backup path."},
        {"backup two levels down",
         [](nlohmann::json j, nlohmann::json) {
             j["backup"] = "a/b";
             return j;
         },
         "Unsafe backup path."},
        {"stage two levels down",
         [](nlohmann::json, nlohmann::json j) {
             j["staged"] = "a/stage.app";
             return j;
         },
         "Unsafe installation staging path."},
        {"stage absolute",
         [](nlohmann::json, nlohmann::json j) {
             // Joining a folder with an absolute path gives the absolute path alone, so state /
             // "/tmp/stage.app" would leave the state folder altogether.
             j["staged"] = "/tmp/stage.app";
             return j;
         },
         "Unsafe installation staging path."},
        {"backup naming the held lock file",
         [](nlohmann::json j, nlohmann::json) {
             // A single plain name inside the state folder, so a check for separators or ".."
             // would let it through. Only a rule about the form of the name refuses it.
             j["backup"] = "update.lock";
             return j;
         },
         "Unsafe backup path."},
        {"backup naming the installed record",
         [](nlohmann::json j, nlohmann::json) {
             j["backup"] = "installed.json";
             j["sequence"] = 18446744073709551615ULL;
             return j;
         },
         "Unsafe backup path."},
        {"backup not named as the engine names them",
         [](nlohmann::json j, nlohmann::json) {
             // The prefix and the first digit fit. The trailing letter makes it fail, so the whole
             // name has to be matched, not just its start.
             j["backup"] = "backup-1x";
             return j;
         },
         "Unsafe backup path."},
        {"stage not named as the engine names them",
         [](nlohmann::json, nlohmann::json j) {
             j["staged"] = "cache";
             return j;
         },
         "Unsafe installation staging path."},
    };
    for (const Case& c : cases) {
        const nlohmann::json journal = c.journal(updateJournal(), freshJournal());
        writeJournal(journal);
        // Taken once the journal is written, so that writing it does not count as a change. As a
        // refusal leaves everything alone, one scenario serves all the cases without a reset.
        const auto before = snapshot(s.games);
        EXPECT_EQ(errorOf([&] { recover(s.root, s.state); }), c.message) << c.name;
        EXPECT_EQ(snapshot(s.games), before) << c.name;
    }
}

// With the installation gone, recovery would move the backup to root: only a real
// folder of the engine's own naming ever goes there.
TEST_F(RecoverTest, OnlyARealBackupFolderIsEverMovedToTheRoot) {
    struct Case {
        std::string name;
        std::string backup;
        std::function<void(const fs::path&)> plant;
    };
    // The lock file fails by its name. The link and the file have names of the right form, so they
    // are refused for what they are.
    const std::vector<Case> cases = {
        {"the held lock file", "update.lock", [](const fs::path& at) { writeFile(at, ""); }},
        {"a link to a folder", "backup-1",
         [&](const fs::path& at) {
             buildTree(temp / "elsewhere", newRelease());
             fs::create_directory_symlink(temp / "elsewhere", at);
         }},
        {"a file", "backup-2", [](const fs::path& at) { writeFile(at, "x"); }},
    };
    for (const Case& c : cases) {
        Scenario fresh(temp / "s");
        // Without an installation, recovery would take the path that moves the backup to root,
        // which is the one that must be guarded.
        removeTree(s.root);
        c.plant(s.state / c.backup);
        nlohmann::json journal = updateJournal();
        journal["backup"] = c.backup;
        // The largest unsigned 64-bit value. The expected message is still the one about the
        // backup path.
        journal["sequence"] = 18446744073709551615ULL;
        writeJournal(journal);
        const auto before = snapshot(s.games);
        EXPECT_EQ(errorOf([&] { recover(s.root, s.state); }), "Unsafe backup path.") << c.name;
        EXPECT_EQ(snapshot(s.games), before) << c.name;
        // Looks at the entry itself, so even a link with a missing target at root would be found.
        EXPECT_FALSE(fs::exists(fs::symlink_status(s.root))) << c.name;
        EXPECT_EQ(s.record(), s.oldRecord) << c.name;
    }
}

TEST_F(RecoverTest, AMalformedJournalFailsWithTheReadersErrorAndStays) {
    // The first text is cut off, the second is valid JSON without a root, and the third has one
    // key misspelt. The replacement swaps 10 characters for 10, the key with its quotes, so the
    // rest of the journal stays valid.
    const std::vector<std::string> texts = {"{", R"({"backup":"backup-1","sequence":2,"revision":"x"})",
                                            updateJournal().dump().replace(updateJournal().dump().find("\"revision\""), 10, "\"revisiom\"")};
    for (const std::string& text : texts) {
        writeFile(journalFile(s.state), text);
        // This is the base class of the library's errors, so it covers both text that cannot be
        // parsed and a missing key.
        EXPECT_THROW(recover(s.root, s.state), nlohmann::json::exception) << text;
        EXPECT_TRUE(s.journalPresent()) << text;
        EXPECT_EQ(treeMismatch(s.root, s.oldManifest), "") << text;
    }
}

}  // namespace
}  // namespace bwd::testing
