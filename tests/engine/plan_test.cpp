/*
 * Exercises plan(), which compares an installed tree with the entries of a release manifest and
 * says which files can be reused, how many bytes have changed and how many the release holds. The
 * fixture describes a small release and its manifest; a test builds, damages or leaves out the
 * tree at root and then checks those three results. Later tests pass a progress sink as well, to
 * see when files are hashed and that an exception thrown by the sink ends the work. Sizes too
 * large to add up and the chunk scan of a large file have tests of their own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "core/failure.hpp"
#include "engine/plan.hpp"
#include "release/manifest.hpp"
#include "scenario.hpp"
#include "release_tree.hpp"
#include "support/temp_dir.hpp"

namespace bwd::testing {
namespace {
namespace fs = std::filesystem;

class PlanTest : public ::testing::Test {
protected:
    // The order of these members matters: home and root are paths below temp, so temp has to be
    // constructed first and, as members are destroyed in reverse, goes last.
    TempDir temp;
    ScopedHome home{temp / "home"};
    fs::path root = temp / "Game.app";
    // a.txt and b.txt share one 10-byte content, which keeps the two sums apart: totalBytes counts
    // each file, 10 + 10 + 3 = 23, while changedBytes counts a content once, 10 + 3 = 13.
    std::vector<TreeEntry> release = {dir("Contents"),
                                      file("Contents/a.txt", "aaaaaaaaaa"),
                                      file("Contents/b.txt", "aaaaaaaaaa"),
                                      file("Contents/c.txt", "ccc"),
                                      link("Contents/l", "c.txt")};
    nlohmann::json manifest = manifestFor(release, 1, std::string(40, 'a'));
};

TEST_F(PlanTest, AMissingOrEmptyInstallationCountsEachDistinctContentOnce) {
    for (bool create : {false, true}) {
        // The first pass runs with nothing at root and the second with an empty folder there; both
        // have to give the same plan.
        if (create) fs::create_directories(root);
        const Plan result = plan(root, manifestEntries(manifest));
        EXPECT_TRUE(result.reused.empty());
        EXPECT_EQ(result.changedBytes, 13u) << "two files of one 10-byte content and one of 3";
        EXPECT_EQ(result.totalBytes, 23u);
    }
}

TEST_F(PlanTest, AnIdenticalInstallationReusesEveryFile) {
    buildTree(root, release);
    const Plan result = plan(root, manifestEntries(manifest));
    EXPECT_EQ(result.changedBytes, 0u);
    EXPECT_EQ(result.totalBytes, 23u);
    EXPECT_EQ(result.reused, (std::set<std::string>{"Contents/a.txt", "Contents/b.txt", "Contents/c.txt"}));
}

TEST_F(PlanTest, CopiesThatAreNotIntactCountAsChanged) {
    struct Case {
        std::string name;
        std::function<void()> damage;
    };
    // Each case touches only c.txt, so the expected result is the same throughout: its 3 bytes are
    // changed, and a.txt and b.txt stay reused. "cXc" keeps the size at 3, which leaves the
    // content as the only difference.
    const std::vector<Case> cases = {
        {"same size, one byte changed", [&] { writeFile(root / "Contents/c.txt", "cXc"); }},
        {"wrong size", [&] { writeFile(root / "Contents/c.txt", "cccc"); }},
        {"missing", [&] { fs::remove(root / "Contents/c.txt"); }},
        {"a folder", [&] { fs::remove(root / "Contents/c.txt"); fs::create_directory(root / "Contents/c.txt"); }},
        {"a link to an identical file",
         [&] {
             writeFile(temp / "elsewhere.txt", "ccc");
             fs::remove(root / "Contents/c.txt");
             // Read through the link, the bytes would match the manifest, so this case passes only
             // if the link itself is noticed.
             fs::create_symlink(temp / "elsewhere.txt", root / "Contents/c.txt");
         }},
    };
    for (const Case& c : cases) {
        // Starts from a whole tree again, because the case before may have left a folder or a link
        // where c.txt belongs.
        fs::remove_all(root);
        buildTree(root, release);
        c.damage();
        const Plan result = plan(root, manifestEntries(manifest));
        EXPECT_EQ(result.changedBytes, 3u) << c.name;
        EXPECT_EQ(result.reused.count("Contents/c.txt"), 0u) << c.name;
        EXPECT_EQ(result.reused.size(), 2u) << c.name;
    }
}

TEST_F(PlanTest, AFileReachedThroughALinkedFolderCountsAsChanged) {
    buildTree(temp / "real", release);
    fs::create_directories(root);
    // The files behind the link have the right names, sizes and bytes. Only the linked parent
    // folder disqualifies them, so all 13 distinct bytes count as changed.
    fs::create_symlink(temp / "real/Contents", root / "Contents");
    const Plan result = plan(root, manifestEntries(manifest));
    EXPECT_TRUE(result.reused.empty());
    EXPECT_EQ(result.changedBytes, 13u);
}

TEST_F(PlanTest, OnlyAFileOfTheRightSizeIsHashed) {
    const std::string big(4 * 1024 * 1024, 'x');
    release = {file("big", big)};
    manifest = manifestFor(release, 1, std::string(40, 'a'));
    struct Case {
        std::string name;
        std::string installed;
        int hashReports;
    };
    // The first content has the listed size of 4194304 bytes and differs only in its last byte, so
    // it takes hashing to tell. The second is 4194305 bytes long, which already rules it out by
    // size.
    const std::vector<Case> cases = {{"right size, changed", std::string(big.size() - 1, 'x') + "y", 1},
                                     {"one byte longer", big + "x", 0}};
    for (const Case& c : cases) {
        writeFile(root / "big", c.installed);
        std::vector<std::string> texts;
        // The sink appends to a plain vector without a lock, so the test depends on plan() not
        // calling it from two threads at once.
        const Plan result = plan(root, manifestEntries(manifest), [&](const std::string& text) { texts.push_back(text); });
        EXPECT_EQ(result.changedBytes, big.size()) << c.name;
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "Checking installed files..."), c.hashReports) << c.name;
        // The report that names the file is expected in both cases, even when its size spares it
        // the hashing.
        EXPECT_NE(std::find(texts.begin(), texts.end(), "Checking big"), texts.end()) << c.name;
    }
}

TEST_F(PlanTest, ReportsEachFileByItsNameAndGivesTheSameResultWithoutProgress) {
    buildTree(root, release);
    std::vector<std::string> texts;
    const Plan reported = plan(root, manifestEntries(manifest), [&](const std::string& text) { texts.push_back(text); });
    // Files are reported as their hash is done, in whatever order the threads finish.
    EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()),
              (std::set<std::string>{"Checking a.txt", "Checking b.txt", "Checking c.txt"}));
    // An empty progress argument has to be accepted and must not alter the result.
    const Plan silent = plan(root, manifestEntries(manifest), {});
    EXPECT_EQ(silent.reused, reported.reused);
    EXPECT_EQ(silent.changedBytes, reported.changedBytes);
    EXPECT_EQ(silent.totalBytes, reported.totalBytes);
}

TEST_F(PlanTest, SizesBeyondSixtyFourBitsAreRefused) {
    // Two files of 2^63 bytes each add up to 2^64, one more than a 64-bit counter holds, so an
    // unchecked sum would wrap to 0. Their digests differ, so they are not taken for one content
    // counted once.
    manifest["files"] = nlohmann::json::array();
    for (const char* name : {"a", "b"})
        manifest["files"].push_back({{"path", name}, {"type", "file"}, {"mode", 420},
                                     {"sha256", std::string(64, name[0] == 'a' ? 'a' : 'b')},
                                     {"bytes", std::uint64_t{1} << 63}});
    try {
        plan(root, manifestEntries(manifest));
        FAIL() << "no overflow reported";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Update size overflow.");
    }
}

// A changed large file is read whole to find the chunks it still holds: the scan
// moves the bar by the bytes it read and stops at once when the sink cancels.
TEST(ChunkScanTest, ReportsTheBytesItReadAndStopsWhenCancelled) {
    TempDir temp;
    ScopedHome home{temp / "home"};
    const Scenario s(temp / "scenario", /*installed=*/true, /*chunked=*/true);
    const std::vector<ManifestEntry> files = manifestEntries(s.newManifest);
    // Taken from the installed file, since the scan's total is the size of the file it reads.
    const std::uint64_t packBytes = fs::file_size(s.root / "Contents/Resources/data/pack.bin");
    // The scan's reports, told from the per-file reports of the hashing before it by
    // their total: bytes of the file.
    const auto ofTheScan = [&](const Progress& value) {
        return value.item == "Checking pack.bin" && value.total == packBytes;
    };
    std::vector<Progress> scanned;
    const TextProgress record{[](const std::string&) {},
                              [&](const Progress& value) {
                                  if (ofTheScan(value)) scanned.push_back(value);
                              }};
    const Plan found = plan(s.root, files, record);
    EXPECT_FALSE(found.chunks.empty());
    ASSERT_GE(scanned.size(), 3u) << "one report per chunk read";
    // The scan reports once before any byte is read and ends exactly at its total. In between the
    // bar may stand still but must not go back.
    EXPECT_EQ(scanned.front().done, 0u);
    EXPECT_EQ(scanned.back().done, scanned.back().total);
    EXPECT_TRUE(std::is_sorted(scanned.begin(), scanned.end(),
                               [](const Progress& a, const Progress& b) { return a.done < b.done; }));

    std::size_t afterCancel = 0;
    bool cancelled = false;
    const TextProgress cancel{[](const std::string&) {},
                              [&](const Progress& value) {
                                  // The report at 0 bytes passes, so that the cancel comes once
                                  // the scan has begun to read.
                                  if (!ofTheScan(value) || value.done == 0) return;
                                  // Counted before the flag is set: the report that cancels leaves
                                  // the count at 0, and one more report from the scan would make
                                  // it 1.
                                  if (cancelled) ++afterCancel;
                                  cancelled = true;
                                  throw Failure(FailureKind::Cancelled, "Update cancelled. Your current game is ready to play.");
                              }};
    try {
        plan(s.root, files, cancel);
        // Unlike FAIL(), this does not leave the test, so the two checks at the end still run.
        ADD_FAILURE() << "the scan went on after the cancel";
    } catch (const Failure& error) {
        EXPECT_EQ(error.kind(), FailureKind::Cancelled);
    }
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(afterCancel, 0u);
}

}  // namespace
}  // namespace bwd::testing
