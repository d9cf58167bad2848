#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "fs/atomic.hpp"
#include "support/errors.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace {
using bwd::testing::errorOf;
namespace fs = std::filesystem;
using bwd::testing::Child;
using bwd::testing::readFile;
using bwd::testing::TempDir;
using bwd::testing::writeFile;

TEST(AtomicWrite, ReplacesTheTargetAndCreatesMissingFolders) {
    TempDir dir;
    const fs::path target = dir / "a/b/installed.json";
    bwd::atomicWrite(target, "first");
    EXPECT_EQ(readFile(target), "first");
    bwd::atomicWrite(target, "second, longer");
    EXPECT_EQ(readFile(target), "second, longer");
    bwd::atomicWrite(target, "");
    EXPECT_EQ(readFile(target), "");
    EXPECT_FALSE(fs::exists(dir / "a/b/installed.json.tmp"));
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(AtomicWrite, RefusesALinkAtTheTemporaryNameAndKeepsTheTarget) {
    TempDir dir;
    const fs::path target = dir / "installed.json";
    writeFile(target, "old");
    writeFile(dir / "elsewhere", "untouched");
    fs::create_symlink(dir / "elsewhere", dir / "installed.json.tmp");
    EXPECT_EQ(errorOf([&] { bwd::atomicWrite(target, "new"); }), "Cannot write update metadata.");
    EXPECT_EQ(readFile(target), "old");
    EXPECT_EQ(readFile(dir / "elsewhere"), "untouched");
}

TEST(AtomicWrite, ReusesATemporaryFileLeftByAnEarlierFailure) {
    TempDir dir;
    const fs::path target = dir / "t.json";
    writeFile(dir / "t.json.tmp", std::string(1000, 'x'));
    bwd::atomicWrite(target, "short");
    EXPECT_EQ(readFile(target), "short");
}

TEST(AtomicWrite, PropagatesTheRenameErrorWhenTheTargetIsAFolder) {
    TempDir dir;
    fs::create_directories(dir / "t/inner");
    EXPECT_THROW(bwd::atomicWrite(dir / "t", "x"), fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(dir / "t/inner"));
}

TEST(SyncDirectory, FailsForAMissingFolder) {
    TempDir dir;
    EXPECT_EQ(errorOf([&] { bwd::syncDirectory(dir / "missing"); }), "Cannot open update directory.");
    EXPECT_NO_THROW(bwd::syncDirectory(dir.path()));
}

// A writer killed at any moment leaves the target as the whole old or the whole new
// text: never empty, never a mixture, never a prefix.
TEST(AtomicWrite, TargetIsAlwaysWholeWhenTheWriterIsKilledAtAnyPoint) {
    TempDir dir;
    const fs::path target = dir / "state.json";
    const std::string texts[] = {std::string(300000, 'a'), std::string(70001, 'b'), "{\"c\":1}"};
    bwd::atomicWrite(target, texts[0]);

    std::mt19937 random(20261216);
    std::uniform_int_distribution<int> delayMicros(0, 6000);
    int seen[3] = {0, 0, 0};
    for (int round = 0; round < 150; ++round) {
        Child writer([&] {
            for (unsigned i = 0;; ++i) bwd::atomicWrite(target, texts[i % 3]);
            return 0;
        });
        std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(random)));
        writer.kill(SIGKILL);
        EXPECT_EQ(writer.exitCode(), -SIGKILL);

        const std::string now = readFile(target);
        int which = -1;
        for (int t = 0; t < 3; ++t)
            if (now == texts[t]) which = t;
        ASSERT_NE(which, -1) << "round " << round << ": target holds " << now.size() << " bytes of another text";
        ++seen[which];
    }
    // The kills must have landed at different points for the test to mean anything.
    EXPECT_GE((seen[0] > 0) + (seen[1] > 0) + (seen[2] > 0), 2);
}

}  // namespace
