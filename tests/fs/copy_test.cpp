#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "fs/copy.hpp"
#include "support/errors.hpp"
#include "support/temp_dir.hpp"

namespace {
using bwd::testing::errorOf;
namespace fs = std::filesystem;
using bwd::testing::readFile;
using bwd::testing::TempDir;
using bwd::testing::writeFile;

TEST(CloneOrCopy, CopiesBytesAndModeAndRefusesAnExistingDestination) {
    TempDir dir;
    const std::string bytes(3 * 1024 * 1024 + 5, 'q');
    writeFile(dir / "src", bytes);
    fs::permissions(dir / "src", fs::perms::owner_all | fs::perms::group_read);
    for (auto flush : {bwd::Flush::Now, bwd::Flush::Later}) {
        const fs::path to = dir / (flush == bwd::Flush::Now ? "now" : "later");
        bwd::cloneOrCopy(dir / "src", to, flush);
        EXPECT_EQ(readFile(to), bytes);
        EXPECT_EQ(fs::status(to).permissions(), fs::status(dir / "src").permissions());
    }
    writeFile(dir / "taken", "keep");
    EXPECT_THROW(bwd::cloneOrCopy(dir / "src", dir / "taken"), fs::filesystem_error);
    EXPECT_EQ(readFile(dir / "taken"), "keep");
}

TEST(CloneOrCopy, FollowsALinkAtTheSource) {
    TempDir dir;
    writeFile(dir / "real", "content");
    fs::create_symlink(dir / "real", dir / "link");
    bwd::cloneOrCopy(dir / "link", dir / "copy");
    EXPECT_FALSE(fs::is_symlink(dir / "copy"));
    EXPECT_EQ(readFile(dir / "copy"), "content");
}

TEST(MoveTreeNew, MovesAWholeTreeButNeverReplacesAnything) {
    TempDir dir;
    writeFile(dir / "from/a/b", "x");
    bwd::moveTreeNew(dir / "from", dir / "to");
    EXPECT_EQ(readFile(dir / "to/a/b"), "x");
    EXPECT_FALSE(fs::exists(dir / "from"));

    writeFile(dir / "second/c", "y");
    for (const char* occupied : {"empty", "file"}) {
        if (std::string(occupied) == "empty") fs::create_directory(dir / occupied);
        else writeFile(dir / occupied, "z");
        EXPECT_EQ(errorOf([&] { bwd::moveTreeNew(dir / "second", dir / occupied); }),
                  "Cannot install there. Choose an unused writable location.")
            << occupied;
        EXPECT_EQ(readFile(dir / "second/c"), "y");
    }
}

TEST(SameVolume, ComparesDevicesAndFailsForMissingPaths) {
    TempDir dir;
    writeFile(dir / "a", "");
    fs::create_directory(dir / "b");
    EXPECT_TRUE(bwd::sameVolume(dir / "a", dir / "b"));
    EXPECT_FALSE(bwd::sameVolume(dir / "a", "/proc/self"));
    EXPECT_EQ(errorOf([&] { bwd::sameVolume(dir / "a", dir / "missing"); }), "Cannot check installation disk space.");
}

}  // namespace
