/*
 * Checks the rules by which a new release takes over saves: which folders and names count as
 * sources, which copy of a slot wins, and when nothing may be imported. Tests write older releases
 * and sometimes files of the new one below a redirected home folder, call seedFresh, and compare
 * content, times and the marker. The marker "saves-initialized" decides whether a later call does
 * anything, so several tests check its absence after a failure as closely as its presence after
 * success. The last two tests use mounts to make single steps fail and need root.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/locations.hpp"
#include "save_tree.hpp"
#include "saves/seed.hpp"
#include "support/mount.hpp"
#include "support/temp_dir.hpp"
#include "support/needs_root.hpp"

namespace {
namespace fs = std::filesystem;
using namespace bwd::testing;

class SeedTest : public ::testing::Test {
protected:
    // Initialized from top to bottom: `home` redirects the home folder into `temp`, and only then
    // may `support` ask for it.
    TempDir temp;
    ScopedHome home{temp.path()};
    fs::path support = bwd::homeDirectory();
    std::string fresh = revision('f');

    fs::path savesOf(const std::string& rev) const { return savesFolder(support, rev); }
    fs::path target() const { return savesOf(fresh); }
    fs::path marker() const { return releaseFolder(support, fresh) / "saves-initialized"; }

    void seedFresh(bool force = false) { bwd::seed(support, fresh, force); }
};

// With no older release there is nothing to import, yet the marker is still written; without it a
// later call would look for saves again.
TEST_F(SeedTest, FirstReleaseGetsAnEmptySaveFolderAndTheMarker) {
    seedFresh();
    EXPECT_TRUE(fs::is_directory(target()));
    EXPECT_EQ(listing(target()), "");
    EXPECT_EQ(readFile(marker()), "1\n");
}

TEST_F(SeedTest, NewestCopyOfASlotIsImportedWithItsTime) {
    // The newer copy lies in the smaller path, 'a' before 'b', so a choice by path alone would
    // give "older".
    writeFileAt(savesOf(revision('a')) / "brin.s07", "newer", moment(20));
    writeFileAt(savesOf(revision('b')) / "brin.s07", "older", moment(10));
    seedFresh();
    EXPECT_EQ(readFile(target() / "brin.s07"), "newer");
    EXPECT_EQ(fs::last_write_time(target() / "brin.s07"), moment(20));
}

TEST_F(SeedTest, EqualTimesPickTheCopyWithTheGreaterPathWhateverTheListingOrder) {
    // The paths differ only in the revision, so 'e' is the greatest of '1', '2' and 'e'. The
    // creation order varies because it can influence the order in which a folder lists its
    // entries.
    struct Case {
        const char* name;
        std::vector<char> creationOrder;
    };
    const Case cases[] = {{"greater path created last", {'1', '2', 'e'}},
                          {"greater path created first", {'e', '2', '1'}},
                          {"greater path created between", {'2', 'e', '1'}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own support folder; in a shared one the marker of the first case would
        // turn the later seedings into no-ops.
        TempDir each;
        for (char digit : c.creationOrder)
            writeFileAt(savesFolder(each.path(), revision(digit)) / "brin.s03", std::string(1, digit), moment(5));
        bwd::seed(each.path(), fresh, false);
        EXPECT_EQ(readFile(savesFolder(each.path(), fresh) / "brin.s03"), "e");
    }
}

TEST_F(SeedTest, OnlySaveSlotNamesAreImported) {
    struct Case {
        const char* name;
        bool imported;
    };
    // A slot name is "brin.s" with two or three digits: s07 and s999 pass, s1 and s1000 do not.
    // "brin.s+1" has the right length but a sign, which a lenient number parser would accept.
    const Case cases[] = {
        {"brin.s00", true},   {"brin.s07", true},   {"brin.s999", true},  {"brin.s1", false},
        {"brin.s1000", false}, {"brin.sav", false}, {"brin.s0a", false},  {"Brin.s01", false},
        {"brin.s01.bak", false}, {"xbrin.s01", false}, {"brin.s+1", false}, {"brin.s", false},
    };
    for (const Case& c : cases) writeFileAt(savesOf(revision('a')) / c.name, c.name, moment(1));
    seedFresh();
    for (const Case& c : cases) {
        EXPECT_EQ(fs::exists(target() / c.name), c.imported) << c.name;
        if (c.imported) {
            EXPECT_EQ(readFile(target() / c.name), c.name);
        }
    }
}

TEST_F(SeedTest, ThumbnailsComeWithTheirSave) {
    struct Case {
        const char* name;
        bool imported;
    };
    // A thumbnail is named after its save, followed by ".hd", and ends in ".png", with optional
    // text starting with a dot in between, as in "brin.s07.hd.en.png". "brin.s070.hd.png" shares
    // the first characters but belongs to slot 070, which has no save here.
    const Case cases[] = {
        {"brin.s07.hd.png", true},      {"brin.s07.hd.en.png", true},   {"brin.s07.hd..png", true},
        {"brin.s07.hd.jpg", false},     {"brin.s07.png", false},        {"brin.s07.hd.png.bak", false},
        {"brin.s070.hd.png", false},    {"brin.s07.HD.png", false},     {"brin.s07hd.png", false},
    };
    const fs::path source = savesOf(revision('a'));
    writeFileAt(source / "brin.s07", "save", moment(1));
    for (const Case& c : cases) writeFileAt(source / c.name, c.name, moment(2));
    seedFresh();
    for (const Case& c : cases) {
        EXPECT_EQ(fs::exists(target() / c.name), c.imported) << c.name;
        if (c.imported) {
            EXPECT_EQ(readFile(target() / c.name), c.name);
            // The save has moment(1), so this also shows that a thumbnail keeps its own time and
            // does not take over that of the save.
            EXPECT_EQ(fs::last_write_time(target() / c.name), moment(2)) << c.name;
        }
    }
}

// The picture belongs to the old save; beside "mine" it would show a different game state.
TEST_F(SeedTest, ThumbnailIsNotImportedWhenTheReleaseHasTheSlotAlready) {
    writeFileAt(savesOf(revision('a')) / "brin.s07", "old", moment(1));
    writeFileAt(savesOf(revision('a')) / "brin.s07.hd.png", "thumbnail", moment(1));
    writeFileAt(target() / "brin.s07", "mine", moment(9));
    seedFresh();
    EXPECT_EQ(readFile(target() / "brin.s07"), "mine");
    EXPECT_FALSE(fs::exists(target() / "brin.s07.hd.png"));
}

TEST_F(SeedTest, ThumbnailsComeFromTheChosenCopysFolderOnly) {
    writeFileAt(savesOf(revision('a')) / "brin.s07", "older", moment(1));
    writeFileAt(savesOf(revision('a')) / "brin.s07.hd.png", "older thumbnail", moment(1));
    // This copy wins by its time, moment(2) against moment(1), and has no thumbnail. The one in
    // the other folder belongs to the losing copy and must not be paired with it.
    writeFileAt(savesOf(revision('b')) / "brin.s07", "newer", moment(2));
    seedFresh();
    EXPECT_EQ(readFile(target() / "brin.s07"), "newer");
    EXPECT_FALSE(fs::exists(target() / "brin.s07.hd.png"));
}

TEST_F(SeedTest, ExistingFilesAreNeverReplaced) {
    // The sources are much newer, moment(50) against moment(1): time decides only between sources,
    // not against a file the release already has.
    writeFileAt(savesOf(revision('a')) / "brin.s01", "imported", moment(50));
    writeFileAt(savesOf(revision('a')) / "brin.s02", "imported", moment(50));
    writeFileAt(savesOf(revision('a')) / "brin.s02.hd.png", "imported thumbnail", moment(50));
    writeFileAt(target() / "brin.s01", "kept", moment(1));
    // A thumbnail without its save: the save is imported, the thumbnail stays.
    writeFileAt(target() / "brin.s02.hd.png", "kept thumbnail", moment(1));
    seedFresh();
    EXPECT_EQ(readFile(target() / "brin.s01"), "kept");
    EXPECT_EQ(fs::last_write_time(target() / "brin.s01"), moment(1));
    EXPECT_EQ(readFile(target() / "brin.s02"), "imported");
    EXPECT_EQ(readFile(target() / "brin.s02.hd.png"), "kept thumbnail");
}

TEST_F(SeedTest, SeedingTwiceImportsNothingTheSecondTime) {
    writeFileAt(savesOf(revision('a')) / "brin.s01", "one", moment(1));
    seedFresh();
    // Deleting a save and adding a new source gives the second call two things it could import.
    // The marker stops it even with force, so a save the player deleted does not come back.
    fs::remove(target() / "brin.s01");
    writeFileAt(savesOf(revision('a')) / "brin.s02", "two", moment(2));
    seedFresh(/*force=*/true);
    EXPECT_EQ(listing(target()), "");
}

TEST_F(SeedTest, ReleaseWithItsOwnSettingsIsSeededOnlyWhenForced) {
    writeFileAt(savesOf(revision('a')) / "brin.s01", "one", moment(1));
    writeFile(releaseFolder(support, fresh) / "scummvm.ini", "[scummvm]\n");
    seedFresh();
    // Neither a save folder nor a marker was made. The missing marker is what lets the forced call
    // below still do the import.
    EXPECT_EQ(listing(releaseFolder(support, fresh)), "scummvm.ini");

    seedFresh(/*force=*/true);
    EXPECT_EQ(readFile(target() / "brin.s01"), "one");
    EXPECT_EQ(readFile(marker()), "1\n");
}

TEST_F(SeedTest, OnlyOtherReleaseFoldersAreSources) {
    struct Case {
        const char* what;
        fs::path save;
    };
    const fs::path versions = support / "Versions";
    // The cases use different slots, so a wrongly accepted source cannot hide behind another one
    // and shows by name in the listing.
    const Case cases[] = {
        {"a folder that is not a revision", versions / "notes" / "Saves" / "brin.s01"},
        {"a revision of 39 characters", versions / std::string(39, 'a') / "Saves" / "brin.s02"},
        {"a revision of 41 characters", versions / std::string(41, 'a') / "Saves" / "brin.s03"},
        {"an upper-case revision", versions / std::string(40, 'A') / "Saves" / "brin.s04"},
        {"saves beside the Saves folder", versions / revision('a') / "brin.s05"},
        {"saves below a sub-folder", versions / revision('a') / "Saves" / "old" / "brin.s06"},
    };
    for (const Case& c : cases) writeFileAt(c.save, c.what, moment(1));
    // A release whose "Saves" is a file, and a revision-named file, are skipped too.
    writeFile(versions / revision('b') / "Saves", "not a folder");
    // Both leftovers must be skipped quietly: the seeding still ends normally and writes its
    // marker.
    writeFile(versions / revision('c'), "not a folder");
    seedFresh();
    EXPECT_EQ(listing(target()), "");
    EXPECT_EQ(readFile(marker()), "1\n");
}

TEST_F(SeedTest, InvalidRevisionIsRejectedBeforeAnyFileIsTouched) {
    // The two entries with a slash are exactly 40 characters long, 3 + 37 and 39 + 1, so a length
    // check alone would let them through and the revision could change the path. The one ending in
    // "g" is also 40 long but not hexadecimal.
    const std::string cases[] = {std::string(40, 'A'), "A" + std::string(39, 'a'), std::string(39, 'a'),
                                 std::string(41, 'a'), std::string(39, 'a') + "g", "",
                                 "../" + std::string(37, 'a'), std::string(39, 'a') + "/"};
    for (const std::string& rev : cases) {
        SCOPED_TRACE("revision '" + rev + "'");
        try {
            bwd::seed(support, rev, true);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid save revision.");
        }
        // Nothing in this test creates the support folder, so its absence shows that the revision
        // is checked before any folder is made.
        EXPECT_FALSE(fs::exists(support));
    }
}

// A seeding that fails leaves no marker, so the next one finishes the job and
// imports only what is still missing.
TEST_F(SeedTest, FailedSeedingIsCompletedByTheNextOne) {
    SKIP_UNLESS_ROOT("needs root to mount a tmpfs");
    writeFileAt(savesOf(revision('a')) / "brin.s01", "one", moment(1));
    // Only the save folder is mounted and later made read-only; the release folder around it stays
    // writable. A marker missing after the failure is therefore missing because of the order of
    // the steps and not because it could not be written.
    ScopedMount saves(target());
    writeFileAt(target() / "brin.s02", "mine", moment(1));
    saves.setReadOnly(true);
    try {
        seedFresh();
        ADD_FAILURE() << "seeding into a read-only folder succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Could not copy saved game.");
    }
    EXPECT_FALSE(fs::exists(marker()));

    saves.setReadOnly(false);
    // Needs no force, since the failed attempt left nothing that counts as seeded. "brin.s02" was
    // there before and is simply kept.
    seedFresh();
    EXPECT_EQ(listing(target()), "brin.s01 brin.s02");
    EXPECT_EQ(readFile(target() / "brin.s01"), "one");
    EXPECT_EQ(readFile(marker()), "1\n");
}

TEST_F(SeedTest, MarkerThatCannotBeWrittenFailsAndKeepsThePublishedSaves) {
    SKIP_UNLESS_ROOT("needs root to mount a tmpfs");
    writeFileAt(savesOf(revision('a')) / "brin.s01", "one", moment(1));
    TempDir writableSaves;
    // The opposite split to the test above: the release folder becomes read-only while the save
    // folder, bound from elsewhere, stays writable, so the copy succeeds and only the marker
    // fails. The mount point for the saves has to be created before the release is closed to
    // writing. The mounts are detached in reverse order of their declaration, the inner one first.
    ScopedMount release(releaseFolder(support, fresh));
    fs::create_directory(target());
    ScopedMount saves(writableSaves.path(), target());
    release.setReadOnly(true);
    try {
        seedFresh();
        ADD_FAILURE() << "the marker was written on a read-only folder";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Could not record saved-game migration.");
    }
    // The failure does not undo the import: the save stays, and the missing marker leaves the
    // release open for another seeding.
    EXPECT_EQ(readFile(target() / "brin.s01"), "one");
    EXPECT_FALSE(fs::exists(marker()));
}

}  // namespace
