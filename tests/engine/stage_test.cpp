#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include "core/failure.hpp"
#include "core/size_text.hpp"
#include "engine/plan.hpp"
#include "engine/file_record.hpp"
#include "engine/stage.hpp"
#include "fs/hash.hpp"
#include "release/manifest.hpp"
#include "scenario.hpp"
#include "support/errors.hpp"
#include "support/child.hpp"
#include "support/mount.hpp"
#include "support/temp_dir.hpp"
#include "support/needs_root.hpp"

namespace bwd::testing {
namespace {
namespace fs = std::filesystem;

const ObtainBlob noDownloads = [](const PendingDownload&) {
    throw std::runtime_error("unexpected download");
};

// Everything below folder except the subtrees named, with times: any file written,
// created, removed or changed there shows.
std::map<std::string, std::string> snapshotOutside(const fs::path& folder, const std::vector<fs::path>& excluded) {
    auto entries = snapshot(folder);
    for (auto it = entries.begin(); it != entries.end();) {
        bool skip = false;
        for (const fs::path& ex : excluded) {
            const std::string rel = fs::relative(ex, folder).string();
            // The folder that holds an excluded subtree changes its time when the
            // subtree appears; its contents are still compared.
            skip = skip || it->first == rel || it->first.rfind(rel + "/", 0) == 0 ||
                   it->first == fs::path(rel).parent_path().string();
        }
        it = skip ? entries.erase(it) : std::next(it);
    }
    return entries;
}

class StageTest : public ::testing::Test {
protected:
    TempDir temp;
    ScopedHome home{temp / "home"};
    Scenario s{temp / "scenario"};
    fs::path staged = stageFolder(s.root, s.state);

    fs::path stageNew(const TextProgress& progress = {}, const ObtainBlob& obtainBlob = noDownloads,
                      const ObtainPending& obtainPending = {}) {
        const std::vector<ManifestEntry> files = manifestEntries(s.newManifest);
        return stage(s.root, files, plan(s.root, files), s.state, obtainBlob, progress, s.cache, obtainPending);
    }
    // Everything but the stage, its record of its files beside it, and the cache.
    std::map<std::string, std::string> outside() {
        return snapshotOutside(temp.path(), {staged, stagedFilesRecord(s.state), s.cache});
    }
    // The installation's parent folder: the installation and its state, but not the
    // stage and its record.
    std::map<std::string, std::string> installation() {
        return snapshotOutside(s.games, {staged, stagedFilesRecord(s.state)});
    }
};

TEST(StageFolder, IsNamedAfterTheInstallationsExtension) {
    EXPECT_EQ(stageFolder("/g/Game.app", "/g/.s"), fs::path("/g/.s/stage.app"));
    EXPECT_EQ(stageFolder("/g/Game", "/g/.s"), fs::path("/g/.s/stage"));
    EXPECT_EQ(stageFolder("/g/Game.apps", "/g/.s"), fs::path("/g/.s/stage"));
}

TEST_F(StageTest, BuildsTheExactNewTreeFromKeptFilesAndTheCacheWritingNothingElsewhere) {
    const auto before = outside();
    std::vector<std::string> texts;
    EXPECT_EQ(stageNew([&](const std::string& text) { texts.push_back(text); }), staged);
    EXPECT_EQ(treeMismatch(staged, s.newManifest), "");
    EXPECT_EQ(outside(), before);
    // The record beside the stage holds each staged file's digest and its stamp now.
    const FileRecord record = readFileRecord(stagedFilesRecord(s.state));
    for (const ManifestEntry& entry : manifestEntries(s.newManifest)) {
        if (entry.type != EntryType::File) continue;
        EXPECT_EQ(recordedDigest(record, staged, entry.path), entry.sha256) << entry.path;
    }
    for (const char* text : {"Preparing BWDGame", "Preparing deep.txt", "Verifying locked", "Verifying Current"})
        EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end()) << text;
}

TEST_F(StageTest, ALeftoverStageIsDeletedAndRebuilt) {
    buildTree(staged, {dir("Contents", 0555), file("Contents/junk", "junk", 0444), dir("Contents/Closed", 0)});
    fs::create_symlink(temp / "scenario", staged / "escape");
    stageNew();
    EXPECT_EQ(treeMismatch(staged, s.newManifest), "");
}

// On a volume without clones a stage left by a cancelled run holds real space; it
// must not count against the next run's free-space check.
TEST(StageSpace, ALeftoverStageDoesNotCountAgainstTheFreeSpace) {
    SKIP_UNLESS_ROOT("needs root to mount a tmpfs");
    TempDir temp;
    ScopedHome home{temp / "home"};
    const ScopedMount volume(temp / "volume", 80 << 20);
    Scenario s{temp / "volume/scenario"};
    const fs::path staged = stageFolder(s.root, s.state);
    // 80 MiB minus the scenario are free; an update needs its size plus a 64 MiB
    // margin. A 24 MiB leftover leaves too little until it is gone.
    writeFile(staged / "Contents/big", std::string(24 * 1024 * 1024, 'x'));
    const std::vector<ManifestEntry> files = manifestEntries(s.newManifest);
    EXPECT_EQ(stage(s.root, files, plan(s.root, files), s.state, noDownloads, {}, s.cache), staged);
    EXPECT_EQ(treeMismatch(staged, s.newManifest), "");
}

// Another program fills the disk while the stage is built: the stage goes at once,
// and the player learns which disk and how much room the update still needs.
TEST(StageSpace, ADiskThatFillsUpDuringStagingIsNamedWithTheRoomStillNeeded) {
    SKIP_UNLESS_ROOT("needs root to mount a tmpfs");
    TempDir temp;
    ScopedHome home{temp / "home"};
    const fs::path volume = temp / "Game Disk";
    const ScopedMount mount(volume, 80 << 20);
    Scenario s{volume / "scenario"};
    const fs::path staged = stageFolder(s.root, s.state);
    const std::vector<ManifestEntry> files = manifestEntries(s.newManifest);
    const Plan changes = plan(s.root, files);

    // One content is still to download; the disk fills up right after it arrives,
    // when the free-space check has passed and before the files are placed.
    const auto missing = std::find_if(files.begin(), files.end(), [&](const ManifestEntry& entry) {
        return entry.type == EntryType::File && !changes.reused.count(entry.path);
    });
    ASSERT_NE(missing, files.end());
    const std::string blob = readFile(s.cache / missing->sha256);
    fs::remove(s.cache / missing->sha256);
    const fs::path filler = volume / "filler";
    const ObtainBlob downloadThenFill = [&](const PendingDownload& payload) {
        writeFile(payload.path, blob);
        std::ofstream out(filler, std::ios::binary);
        const std::string block(1 << 20, 'f');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
        }
    };
    try {
        stage(s.root, files, changes, s.state, downloadThenFill, {}, s.cache);
        FAIL() << "staging on a full disk succeeded";
    } catch (const std::exception& error) {
        EXPECT_EQ(failureKind(error), FailureKind::NoSpace);
        // What downloadSpace asks for the whole tree, less what is free now; the
        // content that arrived is in the cache already and is linked, not copied.
        const std::uint64_t needed =
            changes.totalBytes - missing->bytes + (std::uint64_t{64} << 20) - fs::space(volume).available;
        EXPECT_EQ(std::string(error.what()),
                  "Not enough free space on Game Disk: the update needs " + sizeText(needed) + " more.");
    }
    EXPECT_TRUE(fs::exists(filler)) << "the disk was never filled";
    EXPECT_FALSE(fs::exists(fs::symlink_status(staged))) << "the stage stayed on the full disk";
}

TEST_F(StageTest, ASharedContentIsDownloadedOnceInOneBatchAndPlacedTwice) {
    resetFolder(s.cache);
    std::map<std::string, std::string> service;
    for (const TreeEntry& entry : newRelease())
        if (entry.type == 'f') service[sha256Hex(entry.data)] = entry.data;
    std::vector<std::string> batch;
    stageNew({}, noDownloads, [&](const std::vector<PendingDownload>& pending, const TextProgress&) {
        for (const PendingDownload& download : pending) {
            batch.push_back(download.digest);
            EXPECT_EQ(download.path, s.cache / download.digest);
            EXPECT_EQ(download.size, service.at(download.digest).size());
            writeFile(download.path, service.at(download.digest));
        }
    });
    // Changed or new contents: the game, the release identity, the shared text, the deep file.
    EXPECT_EQ(batch.size(), 4u);
    EXPECT_EQ(std::set<std::string>(batch.begin(), batch.end()).size(), batch.size());
    EXPECT_EQ(treeMismatch(staged, s.newManifest), "");
}

// The batch downloader's own check is the only hash of what it fetched before it
// is placed: a payload of the right size with other bytes is only found by the
// hash of the file placed from it, which plans again; the cache check of the
// second run removes it, and it is fetched anew. Bytes hashed: each fetched
// payload once by placing in the run that ends well, never right after the batch.
TEST_F(StageTest, ABatchPayloadIsNotReadAgainAndOneWithOtherBytesIsFetchedAgain) {
    resetFolder(s.cache);
    std::map<std::string, std::string> service;
    for (const TreeEntry& entry : newRelease())
        if (entry.type == 'f') service[sha256Hex(entry.data)] = entry.data;
    const std::string game = sha256Hex(newRelease()[2].data);
    struct Case {
        std::string name;
        bool damagedFirst;
        int batches;
    };
    for (const Case& c : std::vector<Case>{{"right bytes", false, 1}, {"the game's bytes wrong once", true, 2}}) {
        resetFolder(s.cache);
        removeTree(staged);
        int batches = 0;
        std::uint64_t hashedAfterBatch = 0;
        const ObtainPending batch = [&](const std::vector<PendingDownload>& pending, const TextProgress&) {
            ++batches;
            for (const PendingDownload& download : pending) {
                std::string bytes = service.at(download.digest);
                if (c.damagedFirst && batches == 1 && download.digest == game) bytes[0] ^= 1;
                writeFile(download.path, bytes);
            }
            hashedAfterBatch = bytesHashed();
        };
        std::uint64_t placedBytes = 0;
        for (const ManifestEntry& entry : manifestEntries(s.newManifest))
            if (entry.type == EntryType::File) placedBytes += entry.bytes;
        EXPECT_EQ(errorOf([&] { stageNew({}, noDownloads, batch); }), "no error") << c.name;
        EXPECT_EQ(batches, c.batches) << c.name;
        EXPECT_EQ(bytesHashed() - hashedAfterBatch, placedBytes) << c.name << ": each staged file hashed once";
        EXPECT_EQ(treeMismatch(staged, s.newManifest), "") << c.name;
    }
}

TEST_F(StageTest, WithoutABatchEachMissingContentIsFetchedOnceWhenItsFirstFileIsPlaced) {
    resetFolder(s.cache);
    std::map<std::string, std::string> service;
    for (const TreeEntry& entry : newRelease())
        if (entry.type == 'f') service[sha256Hex(entry.data)] = entry.data;
    std::vector<std::string> fetched;
    stageNew({}, [&](const PendingDownload& payload) {
        fetched.push_back(payload.digest);
        EXPECT_EQ(payload.size, service.at(payload.digest).size());
        writeFile(payload.path, service.at(payload.digest));
    });
    EXPECT_EQ(fetched.size(), 4u);
    EXPECT_EQ(treeMismatch(staged, s.newManifest), "");
}

TEST_F(StageTest, ABadDownloadFailsBeforeTheStageIsTouched) {
    struct Case {
        std::string name;
        ObtainBlob single;
        ObtainPending batch;
    };
    const std::vector<Case> cases = {
        {"a batch leaves one blob truncated", noDownloads,
         [](const std::vector<PendingDownload>& pending, const TextProgress&) {
             for (const PendingDownload& download : pending) writeFile(download.path, std::string(download.size - 1, 'x'));
         }},
        {"a single download writes other bytes",
         [](const PendingDownload& payload) { writeFile(payload.path, std::string(payload.size, '?')); },
         {}},
    };
    for (const Case& c : cases) {
        resetFolder(s.cache);
        const auto before = installation();
        EXPECT_EQ(errorOf([&] { stageNew({}, c.single, c.batch); }), "Downloaded file checksum mismatch.") << c.name;
        EXPECT_EQ(installation(), before) << c.name;
    }
}

TEST_F(StageTest, AFailedOrCancelledStagingLeavesTheInstallationByteForByteAndNoStage) {
    struct Case {
        std::string name;
        std::function<std::string()> run;
        std::string message;
    };
    const auto cancelAt = [](const std::string& at) {
        return [at](const std::string& text) {
            if (text == at) throw std::runtime_error("Update cancelled. Your current game is ready to play.");
        };
    };
    const std::vector<Case> cases = {
        {"cancelled while preparing", [&] { return errorOf([&] { stageNew(cancelAt("Preparing copy.txt")); }); },
         "Update cancelled. Your current game is ready to play."},
        {"cancelled while verifying", [&] { return errorOf([&] { stageNew(cancelAt("Verifying deep.txt")); }); },
         "Update cancelled. Your current game is ready to play."},
        {"cancelled while downloading",
         [&] {
             resetFolder(s.cache);
             return errorOf([&] {
                 stageNew({}, noDownloads, [](const std::vector<PendingDownload>&, const TextProgress&) {
                     throw std::runtime_error("Download cancelled.");
                 });
             });
         },
         "Download cancelled."},
    };
    for (const Case& c : cases) {
        Scenario fresh(temp / "scenario");
        const auto before = installation();
        const std::string record = s.record();
        EXPECT_EQ(c.run(), c.message) << c.name;
        EXPECT_EQ(installation(), before) << c.name;
        EXPECT_FALSE(fs::exists(stagedFilesRecord(s.state))) << c.name << ": the stage's record stayed behind";
        EXPECT_EQ(s.record(), record) << c.name;
        EXPECT_FALSE(fs::exists(fs::symlink_status(staged))) << c.name << ": its stage stayed behind";
    }
}

// The player answers the question at leisure and the game may write meanwhile: a
// source the plan relied on that changed is seen by one more plan, and only a
// second change in a row fails, with a sentence the player can act on.
TEST_F(StageTest, ASourceThatChangedUnderThePlanIsPlannedAgainOnce) {
    const std::string game = sha256Hex(newRelease()[2].data);
    const auto damageCached = [&](bool always) {
        auto calls = std::make_shared<int>(0);
        return [&, calls, always](const std::vector<PendingDownload>& pending, const TextProgress&) {
            std::set<std::string> fetched;
            for (const PendingDownload& download : pending) {
                for (const TreeEntry& entry : newRelease())
                    if (entry.type == 'f' && sha256Hex(entry.data) == download.digest) writeFile(download.path, entry.data);
                fetched.insert(download.digest);
            }
            if ((*calls)++ > 0 && !always) return;
            // Every content the check found in the cache is damaged after it.
            for (const TreeEntry& entry : newRelease()) {
                const std::string digest = sha256Hex(entry.data);
                if (entry.type == 'f' && !fetched.count(digest) && fs::exists(s.cache / digest))
                    writeFile(s.cache / digest, std::string(entry.data.size(), '?'));
            }
        };
    };
    struct Case {
        std::string name;
        std::function<std::string()> run;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a kept file changes between plan and staging",
         [&] {
             const Plan kept = plan(s.root, manifestEntries(s.newManifest));
             fs::permissions(s.root / "Contents/Resources/data", fs::perms::owner_all, fs::perm_options::add);
             const auto common = s.root / "Contents/Resources/data/common.bin";
             const auto time = fs::last_write_time(common);
             writeFile(common, std::string(3000, 'C'));
             fs::last_write_time(common, time);
             const std::string message = errorOf(
                 [&] { stage(s.root, manifestEntries(s.newManifest), kept, s.state, noDownloads, {}, s.cache); });
             writeFile(common, std::string(3000, 'c'));
             fs::last_write_time(common, time);
             return message;
         },
         "no error"},
        {"cached contents change once after the cache check",
         [&] {
             fs::remove(s.cache / game);
             return errorOf([&] { stageNew({}, noDownloads, damageCached(false)); });
         },
         "no error"},
        {"cached contents change after every cache check",
         [&] {
             fs::remove(s.cache / game);
             return errorOf([&] { stageNew({}, noDownloads, damageCached(true)); });
         },
         installationChanged},
    };
    for (const Case& c : cases) {
        Scenario fresh(temp / "scenario");
        const auto before = installation();
        EXPECT_EQ(c.run(), c.message) << c.name;
        EXPECT_EQ(installation(), before) << c.name << ": staging changed the installation";
        if (c.message == "no error")
            EXPECT_EQ(treeMismatch(staged, s.newManifest), "") << c.name;
        else
            EXPECT_FALSE(fs::exists(fs::symlink_status(staged))) << c.name << ": its stage stayed behind";
    }
}

TEST_F(StageTest, ACacheFolderThatIsALinkIsRefused) {
    fs::create_directories(temp / "real-cache");
    const fs::path linked = temp / "linked-cache";
    fs::create_symlink(temp / "real-cache", linked);
    EXPECT_EQ(errorOf([&] {
                  stage(s.root, manifestEntries(s.newManifest), plan(s.root, manifestEntries(s.newManifest)), s.state, noDownloads, {}, linked);
              }),
              "Unsafe download cache directory.");
    EXPECT_TRUE(fs::is_empty(temp / "real-cache"));
}

// Root ignores permission bits, so the read-only folders are staged by an
// unprivileged user, as on a user's Mac.
TEST_F(StageTest, ReadOnlyFoldersStillReceiveTheirContentsAndAreReplacedByTheNextRun) {
    SKIP_UNLESS_ROOT("needs root to change a file's owner");
    constexpr uid_t nobody = 65534;
    for (const auto& entry : fs::recursive_directory_iterator(temp.path()))
        ASSERT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chown(temp.path().c_str(), nobody, nobody), 0);
    Child child([&] {
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) return 10;
        for (int run = 0; run < 2; ++run) {
            try {
                stageNew();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "run %d: %s\n", run, e.what());
                return 11 + run;
            }
            if (!treeMismatch(staged, s.newManifest).empty()) return 20 + run;
        }
        return 0;
    });
    EXPECT_EQ(child.exitCode(), 0);
    struct stat info {};
    ASSERT_EQ(::stat((staged / "Contents/Resources/locked/inner").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0555u);
    EXPECT_TRUE(fs::is_regular_file(staged / "Contents/Resources/locked/inner/deep.txt"));
}

// Manifests that pass validation but try to make staging reach outside the stage.
TEST_F(StageTest, HostileManifestsCannotMakeStagingWriteOutsideTheStage) {
    const fs::path victim = s.games / "victim";
    struct Case {
        std::string name;
        std::vector<TreeEntry> release;
        std::function<void()> prepare;
        std::string message;
        // What validation says: staging must refuse even what it would let through.
        std::string validation = "no error";
    };
    const std::vector<Case> cases = {
        // Lexically each link stays inside the app; followed, "Out" leads to the victim.
        {"a link that escapes through other links",
         {dir("Contents"), link("Contents/Up", ".."), link("Contents/Up2", "Up/.."),
          link("Contents/Out", "Up2/../victim"), file("Contents/f", "x")},
         {},
         "Invalid staged symlink.",
         "Escaping symlink."},
        {"names that differ only in non-ASCII case beside a link",
         {dir("Contents"), dir("Contents/\xc3\x84"), file("Contents/\xc3\x84/x", "x"),
          link("Contents/\xc3\xa4", "\xc3\x84")},
         {},
         "no error"},
        {"a leftover stage that is a link to another folder",
         {dir("Contents"), file("Contents/f", "x")},
         [&] { fs::create_symlink(victim, staged); },
         "no error"},
        {"a leftover stage whose folder is a link to another folder",
         {dir("Contents"), dir("Contents/MacOS"), file("Contents/MacOS/f", "x", 0600)},
         [&] {
             fs::create_directories(staged);
             fs::create_symlink(victim, staged / "Contents");
         },
         "no error"},
    };
    for (const Case& c : cases) {
        resetFolder(victim);
        writeFile(victim / "keep.txt", "victim");
        fs::create_directories(victim / "MacOS");
        const auto before = snapshot(victim);
        const nlohmann::json manifest = manifestFor(c.release, 3, std::string(40, '3'));
        EXPECT_EQ(errorOf([&] { validate(manifest, "macos", "arm64"); }), c.validation) << c.name;
        seedCache(s.cache, c.release);
        if (fs::exists(fs::symlink_status(staged))) removeTree(staged);
        if (c.prepare) c.prepare();
        const std::string message = errorOf(
            [&] { stage(s.root, manifestEntries(manifest), plan(s.root, manifestEntries(manifest)), s.state, noDownloads, {}, s.cache); });
        EXPECT_EQ(message, c.message) << c.name;
        if (message == "no error") {
            EXPECT_EQ(treeMismatch(staged, manifest), "") << c.name;
        }
        EXPECT_EQ(snapshot(victim), before) << c.name;
        EXPECT_FALSE(fs::is_symlink(staged)) << c.name;
    }
}

TEST(DownloadSizeTest, CountsEachContentOnceThatIsNeitherInstalledNorVerifiedInTheCache) {
    TempDir temp;
    const fs::path cache = temp / "Downloads";
    const fs::path state = temp / "state";
    fs::create_directories(cache);
    auto file = [](const std::string& path, char fill, std::uint64_t bytes) {
        ManifestEntry entry;
        entry.path = path;
        entry.type = EntryType::File;
        entry.mode = 0644;
        entry.sha256 = sha256Hex(std::string(bytes, fill));
        entry.bytes = bytes;
        return entry;
    };
    ManifestEntry folder;
    folder.path = "Contents";
    folder.type = EntryType::Directory;
    folder.mode = 0755;
    const std::vector<ManifestEntry> files = {
        folder,
        file("Contents/installed", 'a', 1000),       // the plan found it intact
        file("Contents/cached", 'b', 2000),          // complete in the cache
        file("Contents/partial", 'c', 4000),         // only a partial download
        file("Contents/short", 'd', 8000),           // a cache file of the wrong size
        file("Contents/damaged", 'e', 16000),        // a cache file of the right size, other bytes
        file("Contents/missing", 'f', 32000),        // nowhere
        file("Contents/missing-again", 'f', 32000),  // the same content twice
    };
    Plan plan;
    plan.reused.insert("Contents/installed");
    writeFile(cache / files[2].sha256, std::string(2000, 'b'));
    writeFile(cache / (files[3].sha256 + ".part"), std::string(1500, 'c'));
    writeFile(cache / files[4].sha256, std::string(10, 'd'));
    writeFile(cache / files[5].sha256, std::string(16000, '?'));
    EXPECT_EQ(downloadSize(files, plan, state, cache), 4000u + 8000u + 16000u + 32000u);
    EXPECT_EQ(downloadSize(files, plan, state, temp / "no cache yet"), 2000u + 4000u + 8000u + 16000u + 32000u);
}

}  // namespace
}  // namespace bwd::testing
