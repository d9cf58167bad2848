/*
 * Checks copying, placing and moving of files and trees against real temporary folders. Besides
 * the bytes, the tests look at permission bits, inode numbers and links, and at what is left on
 * disk after a refusal. An occupied destination must keep its content, and a refused move must
 * leave its source in place.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "fs/copy.hpp"
#include "fs/hash.hpp"
#include "support/errors.hpp"
#include "support/temp_dir.hpp"

namespace {
using bwd::testing::errorOf;
namespace fs = std::filesystem;
using bwd::testing::readFile;
using bwd::testing::TempDir;
using bwd::testing::writeFile;

// Uses lstat, so a link gives its own inode and not its target's. Returns 0 when the path cannot
// be examined.
ino_t inodeOf(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST(CloneOrCopy, CopiesBytesAndModeAndRefusesAnExistingDestination) {
    TempDir dir;
    const std::string bytes(3 * 1024 * 1024 + 5, 'q');
    writeFile(dir / "src", bytes);
    fs::permissions(dir / "src", fs::perms::owner_all | fs::perms::group_read);
    // Both flush modes must give the same file; they get separate destinations because an existing
    // one is refused.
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
    // The copy must be a regular file of its own, not a second link to the source.
    EXPECT_FALSE(fs::is_symlink(dir / "copy"));
    EXPECT_EQ(readFile(dir / "copy"), "content");
}

// The digest placeCopy returns is that of the bytes the new file holds, with the
// listed bits set even where they forbid writing, and nothing existing replaced.
TEST(PlaceCopy, HashesWhatTheNewFileHoldsAndSetsTheListedBits) {
    TempDir dir;
    const std::string bytes(9 * 1024 * 1024 + 3, 'p');
    writeFile(dir / "src", bytes);
    fs::create_symlink(dir / "src", dir / "link");
    int steps = 0;
    // The second round reads through a link, and the record must still describe the new file.
    for (const char* from : {"src", "link"}) {
        const fs::path to = dir / (std::string("placed-") + from);
        const bwd::PlacedFile placed = bwd::placeCopy(dir / from, to, 0444, [&] { ++steps; });
        EXPECT_EQ(placed.sha256, bwd::sha256Hex(bytes)) << from;
        EXPECT_EQ(placed.bytes, bytes.size()) << from;
        // Ties the record to the file now at the destination, which a digest alone could not do.
        EXPECT_EQ(placed.inode, inodeOf(to)) << from;
        EXPECT_EQ(readFile(to), bytes) << from;
        EXPECT_EQ(fs::symlink_status(to).permissions(), fs::perms(0444)) << from;
    }
    EXPECT_EQ(steps, 4);  // two per file: at 4 and 8 MiB

    writeFile(dir / "taken", "keep");
    EXPECT_THROW(bwd::placeCopy(dir / "src", dir / "taken", 0644), fs::filesystem_error);
    EXPECT_EQ(readFile(dir / "taken"), "keep");
}

// A FIFO or a folder where a file was listed fails at once: nothing waits for a
// writer that never comes, and no file is left behind.
TEST(PlaceCopy, RefusesWhatIsNoRegularFileWithoutWaiting) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");
    for (const char* from : {"fifo", "folder", "missing"}) {
        const fs::path to = dir / (std::string("placed-") + from);
        EXPECT_THROW(bwd::placeCopy(dir / from, to, 0644), fs::filesystem_error) << from;
        // symlink_status does not follow links, so even a dangling link left at the destination
        // would be noticed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(to))) << from;
    }
}

TEST(MoveTreeNew, MovesAWholeTreeButNeverReplacesAnything) {
    TempDir dir;
    writeFile(dir / "from/a/b", "x");
    bwd::moveTreeNew(dir / "from", dir / "to");
    EXPECT_EQ(readFile(dir / "to/a/b"), "x");
    EXPECT_FALSE(fs::exists(dir / "from"));

    // One source serves both rounds, which works only because a refused move leaves it untouched.
    writeFile(dir / "second/c", "y");
    for (const char* occupied : {"empty", "file"}) {
        // The empty folder is the telling case: a plain POSIX rename of a folder silently replaces
        // an empty one.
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
    // /proc is a file system of its own, so its device number differs from that of the temporary
    // folder.
    EXPECT_FALSE(bwd::sameVolume(dir / "a", "/proc/self"));
    EXPECT_EQ(errorOf([&] { bwd::sameVolume(dir / "a", dir / "missing"); }), "Cannot check installation disk space.");
}

}  // namespace
