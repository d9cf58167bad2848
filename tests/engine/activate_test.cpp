#include <gtest/gtest.h>

#include <functional>

#include "engine/activate.hpp"
#include "engine/journal.hpp"
#include "engine/plan.hpp"
#include "engine/stage.hpp"
#include "scenario.hpp"
#include "support/errors.hpp"
#include "support/temp_dir.hpp"

namespace bwd::testing {
namespace {
namespace fs = std::filesystem;

const ObtainBlob noDownloads = [](const std::string&, std::uint64_t, const fs::path&) {
    throw std::runtime_error("unexpected download");
};

class ActivateTest : public ::testing::Test {
protected:
    TempDir temp;
    ScopedHome home{temp / "home"};

    fs::path stageNew(const Scenario& s) {
        return stage(s.root, s.newManifest, plan(s.root, s.newManifest), s.state, noDownloads, {}, s.cache);
    }
};

TEST_F(ActivateTest, AnUpdateKeepsTheOldTreeAsBackupAndRecordsTheNewRelease) {
    Scenario s(temp / "s");
    const auto oldTree = snapshot(s.root);
    std::vector<int> steps;
    activate(s.root, stageNew(s), s.state, s.newManifest, [&](int step) { steps.push_back(step); });
    EXPECT_EQ(steps, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(s.journalPresent());
    EXPECT_EQ(treeMismatch(s.root, s.newManifest), "");
    ASSERT_EQ(s.backups().size(), 1u);
    const std::string backup = s.backups()[0];
    EXPECT_EQ(backup.size(), std::string("backup-").size() + 16);
    EXPECT_EQ(snapshot(s.state / backup), oldTree);
    EXPECT_EQ(s.record(), nlohmann::json({{"backup", backup}, {"revision", newRevision}, {"sequence", 2}}).dump());
    EXPECT_FALSE(fs::exists(stageFolder(s.root, s.state)));
}

TEST_F(ActivateTest, TwoActivationsInOneStateFolderKeepTwoBackups) {
    Scenario s(temp / "s");
    activate(s.root, stageNew(s), s.state, s.newManifest);
    activate(s.root, stageNew(s), s.state, s.newManifest);
    const auto backups = s.backups();
    ASSERT_EQ(backups.size(), 2u);
    EXPECT_NE(backups[0], backups[1]);
    EXPECT_EQ(treeMismatch(s.root, s.newManifest), "");
}

TEST_F(ActivateTest, AFirstInstallationMovesTheStageInAndRecordsNoBackup) {
    Scenario s(temp / "s", /*installed=*/false);
    std::vector<int> steps;
    installNew(s.root, stageNew(s), s.state, s.newManifest, [&](int step) { steps.push_back(step); });
    EXPECT_EQ(steps, (std::vector<int>{0, 1}));
    EXPECT_FALSE(s.journalPresent());
    EXPECT_EQ(treeMismatch(s.root, s.newManifest), "");
    EXPECT_EQ(s.record(), nlohmann::json({{"revision", newRevision}, {"sequence", 2}}).dump());
}

TEST_F(ActivateTest, AFirstInstallationOntoAnythingExistingFailsBeforeAnyJournal) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> occupy;
    };
    const std::vector<Case> cases = {
        {"an empty folder", [](const fs::path& root) { fs::create_directory(root); }},
        {"a file", [](const fs::path& root) { writeFile(root, "x"); }},
        {"a dangling link", [](const fs::path& root) { fs::create_symlink("nowhere", root); }},
    };
    for (const Case& c : cases) {
        Scenario s(temp / "s", false);
        const fs::path staged = stageNew(s);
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
    const fs::path elsewhere = s.state / "deeper" / "stage.app";
    fs::create_directories(elsewhere.parent_path());
    fs::rename(staged, elsewhere);
    EXPECT_EQ(errorOf([&] { installNew(s.root, elsewhere, s.state, s.newManifest); }),
              "Unsafe installation staging path.");
    EXPECT_FALSE(s.journalPresent());
    EXPECT_FALSE(fs::exists(s.root));
}

TEST_F(ActivateTest, AJournalThatCannotBeWrittenLeavesEverythingInPlace) {
    Scenario s(temp / "s");
    const fs::path staged = stageNew(s);
    const auto before = snapshot(s.root);
    fs::create_symlink(temp / "elsewhere", s.state / "transaction.json.tmp");
    EXPECT_EQ(errorOf([&] { activate(s.root, staged, s.state, s.newManifest); }), "Cannot write update metadata.");
    EXPECT_EQ(snapshot(s.root), before);
    EXPECT_TRUE(s.backups().empty());
    EXPECT_FALSE(s.journalPresent());
    EXPECT_FALSE(fs::exists(temp / "elsewhere"));
}

}  // namespace
}  // namespace bwd::testing
