#include <gtest/gtest.h>

#include <filesystem>

#include "fs/paths.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
using bwd::testing::TempDir;
using bwd::testing::writeFile;

TEST(Inside, JudgesContainmentOnTheTextAlone) {
    struct Case {
        const char* candidate;
        const char* container;
        bool inside;
    } cases[] = {
        {"/x/y/../z", "/x", true},
        {"/x", "/x", true},
        {"/x", "/x/y", false},
        {"/x/yz", "/x/y", false},
        {"/a/bc", "/a/b", false},
        {"/x/y", "/x/", true},
        {"/x/./y", "/x", true},
        {"/x/../y", "/x", false},
        {"/x//y", "/x", true},
        {"/", "/x", false},
        {"/x", "/", true},
        {"a/b", "a", true},
        {"a", "/a", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bwd::inside(c.candidate, c.container), c.inside) << c.candidate << " in " << c.container;
    }
}

class LocalFile : public ::testing::Test {
protected:
    TempDir dir;
    fs::path root = dir / "root";
    void SetUp() override { fs::create_directories(root); }
};

TEST_F(LocalFile, IsTrueOnlyForARegularFileReachedWithoutLinks) {
    writeFile(root / "a/b", "x");
    writeFile(dir / "outside/b", "x");
    fs::create_directory_symlink(dir / "outside", root / "linkdir");
    fs::create_symlink(root / "a/b", root / "a/linkfile");
    fs::create_directories(root / "a/dir");

    struct Case {
        const char* rel;
        bool local;
    } cases[] = {
        {"a/b", true},
        {"linkdir/b", false},
        {"a/linkfile", false},
        {"a/dir", false},
        {"a/missing", false},
        {"missing/b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(bwd::localFile(root, c.rel), c.local) << c.rel;
}

TEST_F(LocalFile, DoesNotExamineTheRootItself) {
    writeFile(root / "f", "x");
    fs::create_directory_symlink(root, dir / "rootlink");
    EXPECT_TRUE(bwd::localFile(dir / "rootlink", "f"));
}

}  // namespace
