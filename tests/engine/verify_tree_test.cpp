/*
 * Builds a release tree on disk, spoils it in one way at a time and compares the error text of the
 * two tree checks with the expected one. The manifest is made from the same entries as the tree,
 * so an untouched tree must pass. The check of a placed tree also needs a list of placing records,
 * taken after the tree is built and before it is spoiled. The cases share one tree path, so the
 * tree is torn down and rebuilt for each of them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <set>

#include "engine/stage.hpp"
#include "engine/verify_tree.hpp"
#include "fs/hash.hpp"
#include "release_tree.hpp"
#include "scenario.hpp"
#include "support/errors.hpp"
#include "support/temp_dir.hpp"

namespace bwd::testing {
namespace {
namespace fs = std::filesystem;

class VerifyTreeTest : public ::testing::Test {
protected:
    // Must stay declared before tree: members are initialised in declaration order and tree is a
    // path inside this folder.
    TempDir temp;
    fs::path tree = temp / "stage.app";
    nlohmann::json manifest = manifestFor(newRelease(), 2, newRevision);
    void SetUp() override { buildTree(tree, newRelease()); }
};

TEST_F(VerifyTreeTest, AcceptsTheTreeTheManifestListsAndReportsEachEntry) {
    std::vector<std::string> texts;
    verifyTree(tree, manifestEntries(manifest), [&](const std::string& text) { texts.push_back(text); });
    std::set<std::string> expected;
    for (const auto& entry : manifest["files"])
        expected.insert("Verifying " + fs::path(entry["path"].get<std::string>()).filename().string());
    // Compared as sets because entries may share a last name component and reports may repeat or
    // come in another order. The count below makes up for names the set merges.
    EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()), expected);
    EXPECT_GE(texts.size(), manifest["files"].size());
}

// Every kind of difference, against both checks: the full one, which hashes the
// tree, and the one of a placed tree, which takes each file's digest from when it
// was placed and requires the path to still hold that very file. A verdict left
// empty is a difference only one of them is about (same-size bytes written over a
// placed file are the placing hash's to catch, a file swapped for an equal copy
// only matters to a check that trusts the placing).
TEST_F(VerifyTreeTest, RefusesEveryKindOfDifference) {
    const std::vector<ManifestEntry> files = manifestEntries(manifest);
    const std::string game = "Contents/MacOS/BWDGame";
    // Position of the game in files, and so also in the placed records. The search has no end
    // check and relies on the manifest listing that path.
    std::size_t gameIndex = 0;
    while (files[gameIndex].path != game) ++gameIndex;
    // What placing would have recorded for the tree as built.
    const auto placedNow = [&] {
        // One slot per manifest entry, so both lists share their indexes. Slots of folders and
        // links keep their default value.
        std::vector<PlacedFile> placed(files.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (files[i].type != EntryType::File) continue;
            const fs::path full = tree / files[i].path;
            // lstat describes the path itself, so a link would not pass on the identity of its
            // target.
            struct stat info {};
            EXPECT_EQ(::lstat(full.c_str(), &info), 0);
            placed[i] = {hashFile(full), static_cast<std::uint64_t>(info.st_size),
                         static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino), stampOf(info)};
        }
        return placed;
    };
    struct Case {
        std::string name;
        // Receives the records too, so a case can falsify what placing noted instead of touching
        // the tree.
        std::function<void(std::vector<PlacedFile>&)> change;
        std::optional<std::string> full;
        std::optional<std::string> placed;
    };
    const std::string fileFailed = "Staged file verification failed.";
    const std::string bitsDiffer = "Staged permissions differ from the release.";
    const std::vector<Case> cases = {
        {"nothing changed", [](std::vector<PlacedFile>&) {}, "no error", "no error"},
        {"a folder missing", [&](std::vector<PlacedFile>&) { fs::remove_all(tree / "Contents/MacOS"); },
         "Missing staged directory.", "Missing staged directory."},
        {"a folder that is a link to a folder",
         [&](std::vector<PlacedFile>&) {
             // The folder's content stays reachable through the link, so only a check of the
             // entry's own type can refuse it.
             fs::rename(tree / "Contents/MacOS", temp / "MacOS");
             fs::create_symlink(temp / "MacOS", tree / "Contents/MacOS");
         },
         "Missing staged directory.", "Missing staged directory."},
        {"a file with one byte changed",
         [&](std::vector<PlacedFile>&) { writeFile(tree / game, "#!/bin/sh\necho NEW\n"); }, fileFailed, {}},
        {"a file one byte longer",
         [&](std::vector<PlacedFile>&) { fs::resize_file(tree / game, fs::file_size(tree / game) + 1); }, fileFailed,
         fileFailed},
        {"a file that is a link to the right content",
         [&](std::vector<PlacedFile>&) {
             fs::rename(tree / game, temp / "BWDGame");
             fs::create_symlink(temp / "BWDGame", tree / game);
         },
         fileFailed, fileFailed},
        {"placed bytes that were not the release's",
         [&](std::vector<PlacedFile>& placed) { placed[gameIndex].sha256 = sha256Hex("other"); }, {}, fileFailed},
        {"a file replaced by a copy of itself",
         [&](std::vector<PlacedFile>&) {
             // The copy is made while the original still exists, so it has the same bytes but
             // another inode number. The rename then puts it at the listed path.
             fs::copy_file(tree / game, temp / "copy");
             fs::rename(temp / "copy", tree / game);
         },
         {}, fileFailed},
        {"a link with another text",
         [&](std::vector<PlacedFile>&) {
             // A symlink's text cannot be edited in place, so the link is removed and created
             // again.
             fs::remove(tree / "Contents/Resources/Current");
             fs::create_symlink("./data", tree / "Contents/Resources/Current");
         },
         "Invalid staged symlink.", "Invalid staged symlink."},
        {"a link that is missing", [&](std::vector<PlacedFile>&) { fs::remove(tree / "Contents/Resources/Current"); },
         "Invalid staged symlink.", "Invalid staged symlink."},
        {"file bits that differ", [&](std::vector<PlacedFile>&) { fs::permissions(tree / game, fs::perms(0775)); },
         bitsDiffer, bitsDiffer},
        {"folder bits that differ",
         [&](std::vector<PlacedFile>&) { fs::permissions(tree / "Contents/Resources/locked", fs::perms(0755)); },
         bitsDiffer, bitsDiffer},
    };
    for (const Case& c : cases) {
        removeTree(tree);  // the tree has read-only folders
        // Clears what the two link cases moved out of the tree. remove_all accepts a path that
        // does not exist.
        fs::remove_all(temp / "MacOS");
        fs::remove_all(temp / "BWDGame");
        buildTree(tree, newRelease());
        // Recorded before the change, so the records describe the tree as it was placed.
        std::vector<PlacedFile> placed = placedNow();
        c.change(placed);
        if (c.full) {
            EXPECT_EQ(errorOf([&] { verifyTree(tree, files); }), *c.full) << c.name;
        }
        if (c.placed) {
            EXPECT_EQ(errorOf([&] { verifyPlacedTree(tree, files, placed); }), *c.placed) << c.name;
        }
    }
}

TEST_F(VerifyTreeTest, RefusesLinksThatResolveOutsideTheTreeOrNowhere) {
    struct Case {
        std::string name;
        std::vector<TreeEntry> entries;
    };
    // In the first case Up leads to the tree's root, so Up/.. is the folder above the tree and Out
    // ends at x beside the tree. Joined as plain text, Contents/Up/.. would wrongly look like
    // Contents.
    const std::vector<Case> cases = {
        {"escaping through another link",
         {dir("Contents"), link("Contents/Up", ".."), link("Contents/Up2", "Up/.."), link("Contents/Out", "Up2/x")}},
        {"a loop", {dir("Contents"), link("Contents/a", "b"), link("Contents/b", "a")}},
    };
    for (const Case& c : cases) {
        removeTree(tree);
        buildTree(tree, c.entries);
        // The manifest lists these very links, so their texts match and only where they lead is
        // left to refuse.
        EXPECT_EQ(errorOf([&] { verifyTree(tree, manifestEntries(manifestFor(c.entries, 1, newRevision))); }),
                  "Invalid staged symlink.")
            << c.name;
    }
}

}  // namespace
}  // namespace bwd::testing
