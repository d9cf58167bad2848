#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <iterator>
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

long entries(const fs::path& folder) { return std::distance(fs::directory_iterator(folder), fs::directory_iterator()); }

TEST(AtomicWrite, ReplacesTheTargetAndCreatesMissingFolders) {
    TempDir dir;
    const fs::path target = dir / "a/b/installed.json";
    bwd::atomicWrite(target, "first");
    EXPECT_EQ(readFile(target), "first");
    bwd::atomicWrite(target, "second, longer");
    EXPECT_EQ(readFile(target), "second, longer");
    bwd::atomicWrite(target, "");
    EXPECT_EQ(readFile(target), "");
    EXPECT_EQ(entries(dir / "a/b"), 1) << "a temporary file was left beside the target";
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// Whatever lies at a predictable temporary name (a link planted there, a file left
// by an older version) is neither followed, nor reused, nor disturbed.
TEST(AtomicWrite, NeverUsesWhatLiesAtAPredictableTemporaryName) {
    TempDir dir;
    const fs::path target = dir / "installed.json";
    writeFile(target, "old");
    writeFile(dir / "elsewhere", "untouched");
    fs::create_symlink(dir / "elsewhere", dir / "installed.json.tmp");
    writeFile(dir / "installed.json.0000000000000000.tmp", std::string(1000, 'x'));
    bwd::atomicWrite(target, "new");
    EXPECT_EQ(readFile(target), "new");
    EXPECT_EQ(readFile(dir / "elsewhere"), "untouched");
    EXPECT_EQ(readFile(dir / "installed.json.0000000000000000.tmp"), std::string(1000, 'x'));
}

// A failed write leaves no temporary file behind: with a name per write, nothing
// would ever reuse it.
TEST(AtomicWrite, AFailedWriteRemovesItsTemporaryFile) {
    TempDir dir;
    fs::create_directories(dir / "t/inner");
    EXPECT_THROW(bwd::atomicWrite(dir / "t", "x"), fs::filesystem_error);
    EXPECT_FALSE(bwd::atomicCreate(dir / "t", "x"));
    EXPECT_EQ(entries(dir.path()), 1) << "a temporary file was left beside the target";
}

// Two processes writing the same document at once (two launchers, two
// installations updating to the same release): every write succeeds, and a reader
// only ever sees one writer's whole text.
TEST(AtomicWrite, TwoProcessesWritingOneDocumentNeverDisturbEachOther) {
    TempDir dir;
    const fs::path target = dir / "Versions/launcher.json";
    const std::string texts[] = {std::string(200000, 'a') + "\n", std::string(100000, 'b') + "\n"};
    bwd::atomicWrite(target, texts[0]);
    auto writer = [&](const std::string& text) {
        return [&target, &text] {
            for (int i = 0; i < 300; ++i) bwd::atomicWrite(target, text);
            return 0;
        };
    };
    Child first(writer(texts[0]));
    Child second(writer(texts[1]));
    for (int reads = 0; reads < 2000; ++reads) {
        const std::string now = readFile(target);
        ASSERT_TRUE(now == texts[0] || now == texts[1]) << "a reader saw " << now.size() << " bytes of a mixture";
    }
    EXPECT_EQ(first.exitCode(), 0) << "a write of the first process failed";
    EXPECT_EQ(second.exitCode(), 0) << "a write of the second process failed";
    EXPECT_EQ(entries(target.parent_path()), 1) << "a temporary file was left beside the target";
}

TEST(AtomicCreate, CreatesOnlyWhereNothingIsAndNeverReplaces) {
    TempDir dir;
    writeFile(dir / "elsewhere", "untouched");
    struct Case {
        const char* name;
        fs::path target;
        std::function<void(const fs::path&)> plant;
        bool created;
        const char* content;  // of the target afterwards, read through links
    };
    const Case cases[] = {
        {"nothing there", dir / "1/s.ini", [](const fs::path& t) { fs::create_directories(t.parent_path()); }, true, "new"},
        {"missing folders", dir / "2/a/b/s.ini", [](const fs::path&) {}, true, "new"},
        {"a file", dir / "3/s.ini", [](const fs::path& t) { writeFile(t, "mine"); }, false, "mine"},
        {"an empty file", dir / "4/s.ini", [](const fs::path& t) { writeFile(t, ""); }, false, ""},
        {"a link to a file", dir / "5/s.ini",
         [&](const fs::path& t) {
             fs::create_directories(t.parent_path());
             fs::create_symlink(dir / "elsewhere", t);
         },
         false, "untouched"},
    };
    for (const Case& c : cases) {
        c.plant(c.target);
        EXPECT_EQ(bwd::atomicCreate(c.target, "new"), c.created) << c.name;
        EXPECT_EQ(readFile(c.target), c.content) << c.name;
        EXPECT_EQ(entries(c.target.parent_path()), 1) << c.name << ": a temporary file was left";
    }
}

// Two processes creating the same document at once: exactly one creates it, whole,
// and the other leaves it alone.
TEST(AtomicCreate, OfTwoProcessesCreatingOneDocumentExactlyOneWins) {
    TempDir dir;
    const std::string texts[] = {std::string(100000, 'a'), std::string(50000, 'b')};
    for (int round = 0; round < 50; ++round) {
        const fs::path target = dir / std::to_string(round) / "settings.ini";
        auto creator = [&](const std::string& text) {
            return [&target, &text] { return bwd::atomicCreate(target, text) ? 1 : 0; };
        };
        Child first(creator(texts[0]));
        Child second(creator(texts[1]));
        const int firstWon = first.exitCode();
        const int won = firstWon + second.exitCode();
        ASSERT_EQ(won, 1) << "round " << round << ": " << won << " processes created the document";
        ASSERT_EQ(readFile(target), texts[firstWon == 1 ? 0 : 1]) << "round " << round;
    }
}

TEST(AtomicWrite, AbandonedTemporariesOfATargetAreRemovedAndNothingElse) {
    TempDir dir;
    const fs::path target = dir / "installed.json";
    const char* abandoned[] = {"installed.json.0123456789abcdef.tmp", "installed.json.ffffffffffffffff.tmp"};
    const char* kept[] = {"installed.json", "installed.json.tmp", "installed.json.0123456789ABCDEF.tmp",
                          "installed.json.0123456789abcde.tmp", "other.json.0123456789abcdef.tmp",
                          "xinstalled.json.0123456789abcdef.tmp"};
    for (const char* name : abandoned) writeFile(dir / name, "x");
    for (const char* name : kept) writeFile(dir / name, "x");
    bwd::removeAbandonedTemporaries(target);
    for (const char* name : abandoned) EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const char* name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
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
    std::uniform_int_distribution<int> finishedWrites(0, 2);
    int seen[3] = {0, 0, 0};
    for (int round = 0; round < 150; ++round) {
        // The writer tells through a pipe each time a write is done, so the kill
        // lands after a chosen number of finished writes plus a random moment,
        // however slow the machine is.
        int done[2];
        ASSERT_EQ(::pipe(done), 0);
        Child writer([&] {
            ::close(done[0]);
            for (unsigned i = 0;; ++i) {
                bwd::atomicWrite(target, texts[i % 3]);
                if (::write(done[1], "w", 1) != 1) return 1;
            }
            return 0;
        });
        ::close(done[1]);
        char byte;
        for (int k = finishedWrites(random); k > 0; --k) ASSERT_EQ(::read(done[0], &byte, 1), 1);
        std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(random)));
        writer.kill(SIGKILL);
        EXPECT_EQ(writer.exitCode(), -SIGKILL);
        ::close(done[0]);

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
