// bwd-publish prune, of a published tree and of the store: old releases go, the
// newest stay installable, and nothing young or current is touched.

#include <regex>
#include <set>

#include "fs/hash.hpp"
#include "store_fixture.hpp"

namespace bwd::testing {
namespace {
namespace fs = std::filesystem;

std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

class PruneTest : public StoreTest {};

TEST_F(PruneTest, PruningKeepsTheNewestReleasesInstallableAndRemovesOnlyWhatIsOldAndUnneeded) {
    // Four releases, each with contents of its own, pushed one after the other.
    std::vector<std::string> manifests;           // by release
    std::vector<std::set<std::string>> contents;  // blobs by release
    for (int release = 1; release <= 4; ++release) {
        const auto before = fs::exists(tree) ? namesIn(tree / "updates/manifests") : std::set<std::string>{};
        publishApp("v" + std::to_string(release), {"--version", std::to_string(release) + ".0", "--seed",
                                                   "r" + std::to_string(release), "--files", "2"});
        for (const auto& name : namesIn(tree / "updates/manifests"))
            if (!before.count(name) && !name.ends_with(".zst")) manifests.push_back(name);
        contents.push_back(treeBlobs());
        const auto pushed = push();
        ASSERT_EQ(pushed.code, 0) << pushed.output;
    }
    ASSERT_EQ(manifests.size(), 4u);
    // Keeping two: the manifests of releases 1 and 2 go, and every blob that
    // neither 3 nor 4 names.
    std::set<std::string> expected{"updates/manifests/" + manifests[0], "updates/manifests/" + manifests[1]};
    for (const auto& name : namesIn(tree / "updates/blobs"))
        if (!contents[2].count(name) && !contents[3].count(name)) expected.insert("updates/blobs/" + name);
    ASSERT_GT(expected.size(), 4u);
    std::uint64_t freed = 0;
    for (const auto& path : expected) freed += fs::file_size(tree / path);
    const std::string channelBefore = readFile(tree / "updates/macos/latest.json");

    struct Case {
        std::string name;
        std::vector<std::string> place;  // what prune is given
        std::string readers;             // where verify reads the result
    };
    // The store first: the tree is the reference for what it holds.
    const Case cases[] = {
        {"the store", {target, "--endpoint", gateway, "--ca", ca}, gatewayUrl},
        {"the tree", {tree.string()}, tree.string()},
    };
    for (const auto& c : cases) {
        std::vector<std::string> young{"prune"};
        young.insert(young.end(), c.place.begin(), c.place.end());
        young.insert(young.end(), {"--keep", "2"});
        const auto kept = publishTool(young);
        ASSERT_EQ(kept.code, 0) << c.name << ": " << kept.output;
        EXPECT_NE(kept.output.find("kept the releases of sequence 4, 3; removed 0 manifests and 0 blobs"),
                  std::string::npos)
            << c.name << ": everything is younger than a day: " << kept.output;

        std::vector<std::string> old = young;
        old.insert(old.end(), {"--grace", "0"});
        const auto pruned = publishTool(old);
        ASSERT_EQ(pruned.code, 0) << c.name << ": " << pruned.output;
        std::set<std::string> removed;
        const std::regex line("Removed (\\S+)");
        for (std::sregex_iterator it(pruned.output.begin(), pruned.output.end(), line), end; it != end; ++it)
            removed.insert((*it)[1]);
        EXPECT_EQ(removed, expected) << c.name << ": " << pruned.output;
        EXPECT_NE(pruned.output.find("removed 2 manifests and " + std::to_string(expected.size() - 2) + " blobs"),
                  std::string::npos)
            << c.name << ": " << pruned.output;
        EXPECT_NE(pruned.output.find("(" + std::to_string(freed) + " bytes)."), std::string::npos)
            << c.name << ": the bytes freed, " << freed << ": " << pruned.output;

        const auto verified = publishTool({"verify", c.readers, "--ca", ca});
        EXPECT_EQ(verified.code, 0) << c.name << ": " << verified.output;
        EXPECT_NE(verified.output.find("Verified version 4.0"), std::string::npos) << c.name << ": " << verified.output;
        EXPECT_EQ(channelSequence(gatewayUrl), 4u) << c.name;
        EXPECT_EQ(readFile(tree / "updates/macos/latest.json"), channelBefore) << c.name;
    }
    // The release before the newest is still whole in the tree.
    for (const auto& name : contents[2]) EXPECT_TRUE(fs::exists(tree / "updates/blobs" / name)) << name;
    EXPECT_TRUE(fs::exists(tree / "updates/manifests" / manifests[2]));
    // A manifest's compressed form goes with it, and stays with it.
    EXPECT_FALSE(fs::exists(tree / "updates/manifests" / (manifests[0] + ".zst")));
    EXPECT_TRUE(fs::exists(tree / "updates/manifests" / (manifests[2] + ".zst")));
}

}  // namespace
}  // namespace bwd::testing
