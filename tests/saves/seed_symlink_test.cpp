/*
 * Plants symbolic links in the paths a seeding reads and writes, and checks which are refused,
 * which count as existing entries and which are ignored as sources. The fixture holds a support
 * folder with one older release and a separate folder "outside" that the links lead to. The table
 * tests rebuild this tree for each case, plant a link, seed, and then look at both the release and
 * "outside". A refusal is recognised by its exact message, which seedError returns.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "core/locations.hpp"
#include "save_tree.hpp"
#include "saves/seed.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
using namespace bwd::testing;

// Every place a symbolic link could send a seeding somewhere else gets one. The
// links point into "outside", whose content must come through untouched.
class SeedSymlinkTest : public ::testing::Test {
public:  // the planting lambdas of the tables reach in
    // The order of the members matters, as they are initialized from top to bottom: the home
    // folder must be redirected into `temp` before homeDirectory() is asked for `support`.
    TempDir temp;
    ScopedHome home{temp.path()};
    fs::path support = bwd::homeDirectory();
    fs::path outside = temp / "outside";
    std::string fresh = revision('f');
    std::string older = revision('a');

    void SetUp() override { buildTree(); }

    // Back to the starting tree: one older release with two saves and a thumbnail.
    void buildTree() {
        // remove_all deletes a link itself and does not descend into its target, so links planted
        // by the previous case go away cleanly. A path that does not exist is no error, which the
        // first call from SetUp relies on.
        fs::remove_all(support);
        fs::remove_all(outside);
        writeFileAt(savesFolder(support, older) / "brin.s01", "one", moment(1));
        writeFileAt(savesFolder(support, older) / "brin.s01.hd.png", "thumbnail", moment(1));
        writeFileAt(savesFolder(support, older) / "brin.s02", "two", moment(1));
        writeFile(outside / "victim", "precious");
        fs::create_directories(outside / "empty");
    }

    fs::path target() const { return savesFolder(support, fresh); }
    fs::path marker() const { return releaseFolder(support, fresh) / "saves-initialized"; }
    void seedFresh() { bwd::seed(support, fresh, false); }

    // Gives the message of the failure, or an empty string when the seeding succeeds, so one
    // comparison catches both a missing refusal and a wrong one. Since
    // std::filesystem::filesystem_error is also a runtime_error, a raw file system failure shows
    // up here as an unexpected message.
    std::string seedError() {
        try {
            seedFresh();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    }
};

TEST_F(SeedSymlinkTest, LinkOnTheWayToTheSaveFolderIsRefused) {
    struct Case {
        const char* place;
        std::function<void(SeedSymlinkTest&)> plant;
    };
    const Case cases[] = {
        {"Versions",
         [](SeedSymlinkTest& t) {
             // The real tree moves along, so the link leads to a complete set of releases and
             // nothing but the link itself gives a reason to refuse.
             fs::rename(t.support / "Versions", t.outside / "Versions");
             fs::create_directory_symlink(t.outside / "Versions", t.support / "Versions");
         }},
        {"the release folder",
         [](SeedSymlinkTest& t) {
             fs::create_directory_symlink(t.outside / "empty", releaseFolder(t.support, t.fresh));
         }},
        {"Saves",
         [](SeedSymlinkTest& t) {
             fs::create_directories(releaseFolder(t.support, t.fresh));
             fs::create_directory_symlink(t.outside / "empty", t.target());
         }},
        {"the marker, pointing nowhere",
         [](SeedSymlinkTest& t) {
             fs::create_directories(releaseFolder(t.support, t.fresh));
             // The target does not exist. Creating the marker through this link would make a file
             // in "outside", which the last check of the loop looks for.
             fs::create_symlink(t.outside / "marker", t.marker());
         }},
        {"the marker, a loop",
         [](SeedSymlinkTest& t) {
             fs::create_directories(releaseFolder(t.support, t.fresh));
             // The link names itself, so following it fails with an error other than "not found".
             fs::create_symlink(t.marker(), t.marker());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.place);
        buildTree();
        c.plant(*this);
        // Taken after planting, because the first case itself moves "Versions" into "outside".
        const auto before = snapshot(outside);
        EXPECT_EQ(seedError(), "Unsafe saved-game folder.");
        EXPECT_EQ(snapshot(outside), before);
        EXPECT_FALSE(fs::exists(outside / "marker"));
    }
}

// A marker that leads to an existing file says the release was seeded: nothing is
// imported and nothing is written through the link.
TEST_F(SeedSymlinkTest, MarkerLinkToAFileCountsAsSeeded) {
    fs::create_directories(releaseFolder(support, fresh));
    fs::create_symlink(outside / "victim", marker());
    seedFresh();
    EXPECT_EQ(readFile(outside / "victim"), "precious");
    // The release folder existed before the seeding, but its save folder did not; that it is still
    // absent shows that the work stopped at the marker.
    EXPECT_FALSE(fs::exists(target()));
}

TEST_F(SeedSymlinkTest, LinkInPlaceOfASaveKeepsThatSlotAndWritesNothingThroughIt) {
    struct Case {
        const char* what;
        fs::path pointsTo;
    };
    // Both kinds are needed: a check that follows links would see the first slot as taken but the
    // second as free.
    const Case cases[] = {{"link to a file", outside / "victim"}, {"link to nothing", outside / "missing"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        buildTree();
        fs::create_directories(target());
        fs::create_symlink(c.pointsTo, target() / "brin.s01");
        seedFresh();
        // Reads the link itself, which shows that it was not replaced by an imported file.
        EXPECT_EQ(fs::read_symlink(target() / "brin.s01"), c.pointsTo);
        EXPECT_EQ(readFile(outside / "victim"), "precious");
        EXPECT_FALSE(fs::exists(outside / "missing"));
        // The slot counts as taken, so the thumbnail of the older release's save stays out too,
        // while the free slot brin.s02 is still filled.
        EXPECT_FALSE(fs::exists(target() / "brin.s01.hd.png"));
        EXPECT_EQ(readFile(target() / "brin.s02"), "two");
    }
}

TEST_F(SeedSymlinkTest, LinkInPlaceOfAThumbnailIsRefused) {
    // The slot brin.s01 itself is free, so the seeding wants to import the save with its thumbnail
    // and meets the link. Neither the save nor the marker may be there after the refusal.
    fs::create_directories(target());
    fs::create_symlink(outside / "victim", target() / "brin.s01.hd.png");
    EXPECT_EQ(seedError(), "Unsafe saved-game file.");
    EXPECT_EQ(readFile(outside / "victim"), "precious");
    EXPECT_FALSE(fs::exists(target() / "brin.s01"));
    EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(SeedSymlinkTest, LinkedSourcesAreIgnored) {
    struct Case {
        const char* place;
        std::function<void(SeedSymlinkTest&)> plant;
        // Null when the name is imported anyway from a real file; the content checks at the end of
        // the loop then decide.
        const char* notImported;
    };
    const Case cases[] = {
        {"another release folder",
         [](SeedSymlinkTest& t) {
             writeFileAt(t.outside / "release" / "Saves" / "brin.s05", "linked", moment(1));
             fs::create_directory_symlink(t.outside / "release", releaseFolder(t.support, revision('b')));
         },
         "brin.s05"},
        {"another release's Saves",
         [](SeedSymlinkTest& t) {
             writeFileAt(t.outside / "saves" / "brin.s05", "linked", moment(1));
             fs::create_directories(releaseFolder(t.support, revision('b')));
             fs::create_directory_symlink(t.outside / "saves", savesFolder(t.support, revision('b')));
         },
         "brin.s05"},
        {"a save",
         [](SeedSymlinkTest& t) {
             fs::create_symlink(t.outside / "victim", savesFolder(t.support, t.older) / "brin.s05");
         },
         "brin.s05"},
        {"a newer save hiding behind a link",
         [](SeedSymlinkTest& t) {
             // moment(100) is later than the moment(1) of the real brin.s02, so a seeding that
             // followed the link would choose "linked" over "two".
             writeFileAt(t.outside / "newer", "linked", moment(100));
             fs::create_directories(savesFolder(t.support, revision('b')));
             fs::create_symlink(t.outside / "newer", savesFolder(t.support, revision('b')) / "brin.s02");
         },
         nullptr},
        {"a thumbnail",
         [](SeedSymlinkTest& t) {
             // The name has the form of a thumbnail of brin.s01, so only its being a link can keep
             // it out.
             fs::create_symlink(t.outside / "victim", savesFolder(t.support, t.older) / "brin.s01.hd.linked.png");
         },
         "brin.s01.hd.linked.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.place);
        buildTree();
        c.plant(*this);
        seedFresh();
        if (c.notImported) {
            // symlink_status does not follow links, so a link copied as a link would be noticed
            // even if it led nowhere.
            EXPECT_FALSE(fs::exists(fs::symlink_status(target() / c.notImported)));
        }
        // A link among the sources is skipped without failing the seeding: the real saves arrive
        // and the marker is written.
        EXPECT_EQ(readFile(target() / "brin.s01"), "one");
        EXPECT_EQ(readFile(target() / "brin.s02"), "two");
        EXPECT_EQ(readFile(marker()), "1\n");
    }
}

}  // namespace
