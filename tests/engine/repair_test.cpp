// A damaged installation is checked against its own release and put back with only
// the damaged contents downloaded; the rollback copy and the installed record stay
// as they were, and what the release does not name is left alone.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <map>
#include <set>

#include "engine/activate.hpp"
#include "engine/journal.hpp"
#include "engine/plan.hpp"
#include "engine/recover.hpp"
#include "engine/repair.hpp"
#include "engine/stage.hpp"
#include "fs/hash.hpp"
#include "release/manifest.hpp"
#include "scenario.hpp"
#include "support/errors.hpp"
#include "support/temp_dir.hpp"

namespace bwd::testing {
namespace {
namespace fs = std::filesystem;

class RepairTest : public ::testing::Test {
protected:
    TempDir temp;
    ScopedHome home{temp / "home"};
    Scenario s{temp / "scenario"};
    std::vector<ManifestEntry> files = manifestEntries(s.newManifest);
    // The update service's contents, and what a repair asked it for.
    fs::path service = temp / "service";
    std::multiset<std::string> downloaded;
    ObtainBlob fromService = [this](const PendingDownload& payload) {
        downloaded.insert(payload.digest);
        fs::copy_file(service / payload.digest, payload.path);
    };

    // The new release installed by an update, so that a backup and a record exist;
    // then the cache is emptied: every content a repair needs comes from the service.
    void SetUp() override {
        const fs::path staged = stage(s.root, files, plan(s.root, files), s.state, {}, {}, s.cache);
        activate(s.root, staged, s.state, s.newManifest);
        fs::copy(s.cache, service);
        fs::remove_all(s.cache);
        fs::create_directories(s.cache);
    }

    std::string digestOf(const std::string& path) const {
        for (const ManifestEntry& entry : files)
            if (entry.path == path) return entry.sha256;
        return {};
    }
    Damage check() const { return findDamage(s.root, files, plan(s.root, files)); }
    void repairNow(const Damage& damage) {
        repair(s.root, files, damage, s.newManifest, s.state, fromService, {}, s.cache);
    }
};

TEST_F(RepairTest, EachKindOfDamageIsRepairedWithOnlyItsContentsDownloaded) {
    const fs::path outside = temp / "outside";
    struct Case {
        std::string name;
        std::function<void(const fs::path& root)> damage;
        // Manifest paths whose contents must be downloaded.
        std::set<std::string> fetched;
    };
    const Case cases[] = {
        {"one flipped byte",
         [](const fs::path& root) {
             std::string bytes = readFile(root / "Contents/Resources/data/common.bin");
             bytes[1500] = 'x';
             ::chmod((root / "Contents/Resources/data").c_str(), 0755);
             writeFile(root / "Contents/Resources/data/common.bin", bytes);
             ::chmod((root / "Contents/Resources/data").c_str(), 0555);
         },
         {"Contents/Resources/data/common.bin"}},
        {"a truncated file",
         [](const fs::path& root) { fs::resize_file(root / "Contents/Resources/locked/inner/deep.txt", 2); },
         {"Contents/Resources/locked/inner/deep.txt"}},
        {"the game executable deleted", [](const fs::path& root) { fs::remove(root / "Contents/MacOS/BWDGame"); },
         {"Contents/MacOS/BWDGame"}},
        {"a missing folder of files",
         [](const fs::path& root) {
             fs::permissions(root / "Contents/Resources/locked", fs::perms::owner_all, fs::perm_options::add);
             fs::permissions(root / "Contents/Resources/locked/inner", fs::perms::owner_all, fs::perm_options::add);
             fs::remove_all(root / "Contents/Resources/locked/inner");
         },
         {"Contents/Resources/locked/inner/deep.txt"}},
        {"a file replaced by a link",
         [&](const fs::path& root) {
             fs::remove(root / "Contents/MacOS/BWDGame");
             fs::create_symlink(outside / "elsewhere", root / "Contents/MacOS/BWDGame");
         },
         {"Contents/MacOS/BWDGame"}},
        {"a folder replaced by a link to another place",
         [&](const fs::path& root) {
             fs::remove_all(root / "Contents/MacOS");
             fs::create_symlink(outside, root / "Contents/MacOS");
         },
         {"Contents/MacOS/BWDGame"}},
        {"a file made unreadable", [](const fs::path& root) { ::chmod((root / "Contents/Resources/release.json").c_str(), 0); },
         {}},
        {"a link pointing elsewhere",
         [](const fs::path& root) {
             fs::remove(root / "Contents/Resources/Current");
             fs::create_symlink("locked", root / "Contents/Resources/Current");
         },
         {}},
    };
    const std::string record = s.record();
    const std::vector<std::string> backups = s.backups();
    const auto backupTree = snapshot(s.state / backups.at(0));
    for (const Case& c : cases) {
        fs::create_directories(outside);
        writeFile(outside / "keep.txt", "the player's");
        const auto outsideBefore = snapshot(outside);
        c.damage(s.root);
        const Damage damage = check();
        EXPECT_FALSE(damage.intact()) << c.name;
        downloaded.clear();
        // An earlier case's download would be reused from the cache.
        fs::remove_all(s.cache);
        fs::create_directories(s.cache);
        repairNow(damage);
        EXPECT_EQ(treeMismatch(s.root, s.newManifest), "") << c.name;
        std::multiset<std::string> expected;
        for (const std::string& path : c.fetched) expected.insert(digestOf(path));
        EXPECT_EQ(downloaded, expected) << c.name;
        EXPECT_TRUE(check().intact()) << c.name;
        EXPECT_EQ(s.record(), record) << c.name << ": a repair is no version change";
        EXPECT_EQ(s.backups(), backups) << c.name;
        EXPECT_EQ(snapshot(s.state / backups.at(0)), backupTree) << c.name << ": the rollback copy changed";
        EXPECT_EQ(snapshot(outside), outsideBefore) << c.name << ": a repair wrote through a link";
        EXPECT_FALSE(s.journalPresent()) << c.name;
        EXPECT_FALSE(fs::exists(s.state / "repair")) << c.name;
    }
}

TEST_F(RepairTest, AnIntactInstallationNeedsNothingAndTheGamesOwnFilesAreNotConfusedWithAPlayers) {
    writeFile(s.root / "Contents/Resources/mods/better-boats.txt", "a player's mod");
    const Damage damage = check();
    EXPECT_TRUE(damage.intact());
    EXPECT_EQ(damage.contentBytes, 0u);
    EXPECT_EQ(damage.unknown, std::vector<std::string>{"Contents/Resources/mods"});
}

// What is the player's is never removed: what the release does not name, and what
// stands where the release needs another kind of entry, goes whole into one folder
// beside the game, which the repair names.
TEST_F(RepairTest, ThePlayersEntriesAreKeptAsideBesideTheGameNeverRemoved) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& root)> make;
        // Root-relative paths the repair names, each with a file below it (or
        // itself) and its content, as it must be found in the kept folder.
        std::vector<std::string> kept;
        std::map<std::string, std::string> keptFiles;
    };
    const Case cases[] = {
        {"a player's file where a folder belongs",
         [](const fs::path& root) {
             fs::remove_all(root / "Contents/MacOS");
             writeFile(root / "Contents/MacOS", "the player's notes");
         },
         {"Contents/MacOS"},
         {{"Contents/MacOS", "the player's notes"}}},
        {"a player's folder where a file belongs",
         [](const fs::path& root) {
             fs::remove(root / "Contents/MacOS/BWDGame");
             writeFile(root / "Contents/MacOS/BWDGame/save-backup.txt", "the player's save");
         },
         {"Contents/MacOS/BWDGame"},
         {{"Contents/MacOS/BWDGame/save-backup.txt", "the player's save"}}},
        {"extra files in a release folder",
         [](const fs::path& root) {
             writeFile(root / "Contents/Resources/mods/better-boats.txt", "a player's mod");
             writeFile(root / "Contents/MacOS/notes.txt", "the player's notes");
             fs::remove(root / "Contents/Resources/release.json");
         },
         {"Contents/MacOS/notes.txt", "Contents/Resources/mods"},
         {{"Contents/Resources/mods/better-boats.txt", "a player's mod"},
          {"Contents/MacOS/notes.txt", "the player's notes"}}},
    };
    const fs::path kept = keptFolder(s.root);
    EXPECT_EQ(kept.filename(), "Brinewood Remastered (files kept by the repair)");
    EXPECT_EQ(kept.parent_path(), s.root.parent_path());
    fs::copy(service, s.cache, fs::copy_options::overwrite_existing);
    for (const Case& c : cases) {
        if (fs::exists(kept)) fs::remove_all(kept);
        c.make(s.root);
        const Damage damage = check();
        EXPECT_FALSE(damage.intact()) << c.name;
        const KeptFiles result = repair(s.root, files, damage, s.newManifest, s.state, fromService, {}, s.cache);
        EXPECT_EQ(treeMismatch(s.root, s.newManifest), "") << c.name << ": the game holds only the release";
        EXPECT_EQ(result.folder, kept) << c.name;
        EXPECT_EQ(result.paths, c.kept) << c.name;
        for (const auto& [path, content] : c.keptFiles) EXPECT_EQ(readFile(kept / path), content) << c.name << ": " << path;
        EXPECT_FALSE(s.journalPresent()) << c.name;
    }
}

// A repair's own folder in the state folder holds only what the repair put there;
// recovery refuses anything else (a link where it made a folder, an entry it never
// wrote) before anything moves, and keeps the journal.
TEST_F(RepairTest, RecoveryRefusesARepairFolderHoldingWhatTheRepairDidNotPutThere) {
    const fs::path outside = temp / "outside";
    writeFile(outside / "BWDGame", "not the game");
    struct Case {
        std::string name;
        std::function<void(const fs::path& folder)> make;
    };
    const Case cases[] = {
        {"a folder of the repair replaced by a link",
         [&](const fs::path& folder) { fs::create_symlink(outside, folder / "Contents/MacOS"); }},
        {"an entry the repair never wrote",
         [&](const fs::path& folder) {
             fs::create_directories(folder / "Contents/MacOS");
             writeFile(folder / "Contents/MacOS/BWDGame", "game");
             writeFile(folder / "Contents/MacOS/extra", "extra");
         }},
        {"a link where the repair wrote a file",
         [&](const fs::path& folder) {
             fs::create_directories(folder / "Contents/MacOS");
             fs::create_symlink(outside / "BWDGame", folder / "Contents/MacOS/BWDGame");
         }},
        {"the repair folder itself a link", [&](const fs::path& folder) {
             fs::remove_all(folder);
             fs::create_symlink(outside, folder);
         }},
    };
    for (const Case& c : cases) {
        const fs::path folder = s.state / "repair";
        if (fs::exists(fs::symlink_status(folder))) fs::remove_all(folder);
        fs::create_directories(folder / "Contents");
        c.make(folder);
        Journal journal;
        journal.root = s.root.string();
        journal.repair = true;
        journal.staged = "repair";
        journal.release = releaseStamp(s.newManifest);
        journal.placed = {{"Contents/MacOS/BWDGame", "f"}};
        writeJournal(s.state, journal);
        const auto before = snapshot(s.root);
        EXPECT_EQ(errorOf([&] { recover(s.root, s.state); }), "Unsafe installation staging path.") << c.name;
        EXPECT_TRUE(s.journalPresent()) << c.name;
        EXPECT_EQ(snapshot(s.root), before) << c.name;
        EXPECT_EQ(readFile(outside / "BWDGame"), "not the game") << c.name;
        fs::remove(journalFile(s.state));
        fs::remove_all(folder);
    }
}

// A repair killed after its journal: whatever of its folder was not moved yet is
// moved by recovery, and the installation ends repaired.
TEST_F(RepairTest, RecoveryFinishesARepairThatStoppedBetweenItsMoves) {
    fs::remove(s.root / "Contents/MacOS/BWDGame");
    ::chmod((s.root / "Contents/Resources/locked/inner").c_str(), 0755);
    fs::remove(s.root / "Contents/Resources/locked/inner/deep.txt");
    // What a repair leaves when it dies after its journal and its first move.
    writeFile(s.state / "repair/Contents/Resources/locked/inner/deep.txt", "deep");
    fs::copy_file(service / digestOf("Contents/MacOS/BWDGame"), s.root / "Contents/MacOS/BWDGame");
    ::chmod((s.root / "Contents/MacOS/BWDGame").c_str(), 0755);
    Journal journal;
    journal.root = s.root.string();
    journal.repair = true;
    journal.staged = "repair";
    journal.release = releaseStamp(s.newManifest);
    journal.modes = {{"Contents/Resources/locked/inner", 0555}, {"Contents/Resources/locked", 0555}};
    journal.placed = {{"Contents/MacOS/BWDGame", "f"}, {"Contents/Resources/locked/inner/deep.txt", "f"}};
    const std::string record = s.record();
    writeJournal(s.state, journal);

    recover(s.root, s.state);
    EXPECT_EQ(readFile(s.root / "Contents/Resources/locked/inner/deep.txt"), "deep");
    EXPECT_EQ(fs::status(s.root / "Contents/Resources/locked/inner").permissions(), static_cast<fs::perms>(0555))
        << "the journal's bits are set";
    EXPECT_FALSE(s.journalPresent());
    EXPECT_FALSE(fs::exists(s.state / "repair"));
    EXPECT_EQ(s.record(), record);
    EXPECT_EQ(s.backups().size(), 1u);
}

}  // namespace
}  // namespace bwd::testing
