// A damaged installation is checked against its own release and put back with only
// the damaged contents downloaded; the rollback copy and the installed record stay
// as they were, and what the release does not name is left alone.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zstd.h>

#include <functional>
#include <fstream>
#include <map>
#include <set>

#include "core/failure.hpp"
#include "engine/activate.hpp"
#include "engine/journal.hpp"
#include "engine/plan.hpp"
#include "engine/recover.hpp"
#include "engine/repair.hpp"
#include "engine/stage.hpp"
#include "fs/hash.hpp"
#include "net/download.hpp"
#include "release/manifest.hpp"
#include "scenario.hpp"
#include "support/errors.hpp"
#include "support/temp_dir.hpp"

namespace bwd::testing {
namespace {
namespace fs = std::filesystem;


// One byte of the file at `path` changed in place: the same file (inode), so every
// other link to it sees the change too.
void flipInPlace(const fs::path& path, std::uint64_t offset) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(static_cast<std::streamoff>(offset));
    char byte = 0;
    file.get(byte);
    file.seekp(static_cast<std::streamoff>(offset));
    file.put(static_cast<char>(byte ^ 0x5a));
}

// The new release installed by an update; the service holds each of its contents,
// every chunk included, and the cache is empty. `fetched` counts the bytes a run
// asked the service for, as they travel.
struct Installed {
    Installed(const fs::path& base, bool chunked) : s(base, true, chunked) {
        const fs::path staged = stage(s.root, files, plan(s.root, files), s.state, {}, {}, s.cache);
        activate(s.root, staged, s.state, s.newManifest);
        fs::remove_all(service);
        fs::copy(s.cache, service);
        for (const ManifestEntry& entry : files) {
            std::uint64_t offset = 0;
            const std::string bytes = entry.chunks.empty() ? std::string() : readFile(s.root / entry.path);
            for (const Chunk& chunk : entry.chunks) {
                writeFile(service / chunk.sha256, bytes.substr(offset, chunk.bytes));
                offset += chunk.bytes;
            }
        }
        resetFolder(s.cache);
    }
    const ManifestEntry& entry(const std::string& path) const {
        for (const ManifestEntry& entry : files)
            if (entry.path == path) return entry;
        throw std::runtime_error("no entry " + path);
    }
    const ManifestEntry& chunked() const {
        for (const ManifestEntry& entry : files)
            if (!entry.chunks.empty()) return entry;
        throw std::runtime_error("no chunked entry");
    }

    Scenario s;
    std::vector<ManifestEntry> files = manifestEntries(s.newManifest);
    fs::path service = s.base / "service";
    std::uint64_t fetched = 0;
    ObtainBlob fromService = [this](const PendingDownload& payload) {
        fetched += payload.wireSize();
        fs::copy_file(service / payload.digest, payload.path);
    };
    ObtainPending batchFromService = [this](const std::vector<PendingDownload>& pending, const TextProgress&) {
        for (const PendingDownload& payload : pending) fromService(payload);
    };
};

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

// The size the repair question shows is the figure the repair then fetches, computed
// by the one function that decides what is downloaded.
TEST(RepairDownloadTest, TheQuestionsSizeIsWhatTheRepairDownloads) {
    TempDir temp;
    ScopedHome home{temp / "home"};
    const std::string game = "Contents/MacOS/BWDGame";
    struct Case {
        std::string name;
        bool chunked;
        // Damages the installation; returns the bytes the repair must fetch.
        std::function<std::uint64_t(Installed&)> damage;
    };
    const Case cases[] = {
        {"one flipped byte in a chunked file", true,
         [](Installed& at) {
             const ManifestEntry& pack = at.chunked();
             flipInPlace(at.s.root / pack.path, 100);
             return pack.chunks.front().bytes;  // only the chunk around it
         }},
        {"a file rewritten in place while linked to the cache", false,
         [&](Installed& at) {
             const ManifestEntry& entry = at.entry(game);
             fs::create_hard_link(at.s.root / game, at.s.cache / entry.sha256);
             flipInPlace(at.s.root / game, 0);
             return entry.bytes;
         }},
        {"a missing file whose content is cached", false,
         [&](Installed& at) {
             const ManifestEntry& entry = at.entry(game);
             fs::copy_file(at.service / entry.sha256, at.s.cache / entry.sha256);
             fs::remove(at.s.root / game);
             return std::uint64_t{0};
         }},
        {"a missing file whose compressed blob a cut-short decode left complete", false,
         [&](Installed& at) {
             ManifestEntry& entry = const_cast<ManifestEntry&>(at.entry(game));
             const std::string content = readFile(at.service / entry.sha256);
             std::string packed(ZSTD_compressBound(content.size()), '\0');
             packed.resize(ZSTD_compress(packed.data(), packed.size(), content.data(), content.size(), 3));
             entry.zstd = StoredBlob{sha256Hex(packed), packed.size()};
             writeFile(compressedPath(at.s.cache / entry.sha256), packed);
             fs::remove(at.s.root / game);
             return std::uint64_t{0};
         }},
    };
    for (const Case& c : cases) {
        Installed at(temp / "case", c.chunked);
        const std::uint64_t expected = c.damage(at);
        const Damage damage = findDamage(at.s.root, at.files, plan(at.s.root, at.files));
        const std::uint64_t asked = downloadSize(at.files, damage.plan, at.s.state, at.s.cache);
        repair(at.s.root, at.files, damage, at.s.newManifest, at.s.state, at.fromService, {}, at.s.cache,
               at.batchFromService);
        EXPECT_EQ(asked, at.fetched) << c.name;
        EXPECT_EQ(at.fetched, expected) << c.name;
        EXPECT_EQ(treeMismatch(at.s.root, at.s.newManifest), "") << c.name;
        EXPECT_FALSE(fs::exists(compressedPath(at.s.cache / at.entry(game).sha256))) << c.name;
    }
}

// What assembling a file from its chunks can meet, and the kind the player's
// window decides on: chunks that are each right but do not make up the file were
// published wrong; a chunk's installed source that changed after the plan is
// planned around once.
TEST(AssemblyKindsTest, EachFaultDuringAssemblyHasItsOwnKind) {
    TempDir temp;
    ScopedHome home{temp / "home"};
    struct Case {
        std::string name;
        // Between the plan and staging.
        std::function<void(Installed&, std::vector<ManifestEntry>& files)> meanwhile;
        FailureKind kind;  // Unexpected with "no error": staging succeeds
        std::string message;
    };
    const Case cases[] = {
        {"chunks that do not make up the file",
         [](Installed&, std::vector<ManifestEntry>& files) {
             for (ManifestEntry& entry : files)
                 if (!entry.chunks.empty()) entry.sha256 = sha256Hex("another file");
         },
         FailureKind::DamagedContent,
         "The update service sent a damaged file. Try again later; your current game is unchanged."},
        {"the installed file holding chunks cut short",
         [](Installed& at, std::vector<ManifestEntry>&) { fs::resize_file(at.s.root / at.chunked().path, 1000); },
         FailureKind::Unexpected, "no error"},
    };
    for (const Case& c : cases) {
        Installed at(temp / "case", true);
        flipInPlace(at.s.root / at.chunked().path, 100);
        std::vector<ManifestEntry> files = at.files;
        const Plan planned = plan(at.s.root, files);
        ASSERT_FALSE(planned.chunks.empty()) << c.name;
        c.meanwhile(at, files);
        std::string message = "no error";
        FailureKind kind = FailureKind::Unexpected;
        try {
            stage(at.s.root, files, planned, at.s.state, at.fromService, {}, at.s.cache, at.batchFromService);
        } catch (const std::exception& error) {
            message = error.what();
            kind = failureKind(error);
        }
        EXPECT_EQ(message, c.message) << c.name;
        EXPECT_EQ(kind, c.kind) << c.name;
    }
}

// A FIFO where the plan found a file (made by the player, or by anything else with
// access to the folder) is damage to repair or a source that changed: never a
// read or an open that waits for a writer.
TEST(FifoTest, AFifoWhereAFileWasIsRepairedOrPlannedAroundNeverWaitedOn) {
    TempDir temp;
    ScopedHome home{temp / "home"};
    const auto fifoAt = [](const fs::path& path) {
        fs::remove(path);
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    };
    struct Case {
        std::string name;
        bool chunked;
        std::function<void(Installed&)> run;
    };
    const Case cases[] = {
        {"an installed file, before the check and repair", false,
         [&](Installed& at) {
             fifoAt(at.s.root / "Contents/MacOS/BWDGame");
             const Damage damage = findDamage(at.s.root, at.files, plan(at.s.root, at.files));
             EXPECT_FALSE(damage.intact());
             repair(at.s.root, at.files, damage, at.s.newManifest, at.s.state, at.fromService, {}, at.s.cache);
         }},
        {"an installed chunked file, between the check and the repair", true,
         [&](Installed& at) {
             flipInPlace(at.s.root / at.chunked().path, 100);
             const Damage damage = findDamage(at.s.root, at.files, plan(at.s.root, at.files));
             fifoAt(at.s.root / at.chunked().path);
             repair(at.s.root, at.files, damage, at.s.newManifest, at.s.state, at.fromService, {}, at.s.cache);
         }},
        {"an installed chunked file, between the plan and staging", true,
         [&](Installed& at) {
             flipInPlace(at.s.root / at.chunked().path, 100);
             const Plan planned = plan(at.s.root, at.files);
             fifoAt(at.s.root / at.chunked().path);
             const fs::path staged =
                 stage(at.s.root, at.files, planned, at.s.state, at.fromService, {}, at.s.cache, at.batchFromService);
             EXPECT_EQ(treeMismatch(staged, at.s.newManifest), "");
             activate(at.s.root, staged, at.s.state, at.s.newManifest);
         }},
        {"a kept installed file, between the plan and staging", false,
         [&](Installed& at) {
             const Plan planned = plan(at.s.root, at.files);
             fifoAt(at.s.root / "Contents/MacOS/BWDGame");
             const fs::path staged =
                 stage(at.s.root, at.files, planned, at.s.state, at.fromService, {}, at.s.cache, at.batchFromService);
             EXPECT_EQ(treeMismatch(staged, at.s.newManifest), "");
             activate(at.s.root, staged, at.s.state, at.s.newManifest);
         }},
    };
    for (const Case& c : cases) {
        Installed at(temp / "case", c.chunked);
        EXPECT_EQ(errorOf([&] { c.run(at); }), "no error") << c.name;
        EXPECT_EQ(treeMismatch(at.s.root, at.s.newManifest), "") << c.name;
    }
    const fs::path fifo = temp / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_EQ(errorOf([&] { hashFile(fifo); }), "Cannot read " + fifo.string());
}

}  // namespace
}  // namespace bwd::testing
