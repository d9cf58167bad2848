#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fs/each_file.hpp"
#include "fs/hash_all.hpp"
#include "support/errors.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
using bwd::testing::errorOf;
using bwd::testing::TempDir;
using bwd::testing::writeFile;

constexpr std::size_t MiB = 1024 * 1024;

class HashAll : public ::testing::Test {
protected:
    TempDir dir;
    std::vector<fs::path> files;
    std::vector<std::string> expected;

    void SetUp() override {
        // Sizes around the 4 MiB report step, and many small files.
        const std::size_t sizes[] = {0, 1, 4 * MiB, 9 * MiB + 3, 5000, 13 * MiB};
        for (int i = 0; i < 14; ++i) {
            const std::size_t size = sizes[i % 6];
            std::string bytes(size, static_cast<char>('a' + i % 26));
            if (!bytes.empty()) bytes[size / 2] = static_cast<char>(i);
            files.push_back(dir / ("f" + std::to_string(i)));
            writeFile(files.back(), bytes);
            expected.push_back(bwd::sha256Hex(bytes));
        }
    }
};

TEST_F(HashAll, GivesEveryDigestInOrderAndReportsOnTheCallingThreadOnly) {
    int steps = 0;
    int expectedSteps = 0;
    for (const auto& file : files) bwd::hashFile(file, [&](const std::string&) { ++expectedSteps; });
    std::set<std::string> named;
    std::set<std::string> expectedNames;
    for (const auto& file : files) expectedNames.insert("Checking " + file.filename().string());
    const auto caller = std::this_thread::get_id();
    const auto digests = bwd::hashAll(files, [&](const std::string& text) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        if (text == "Checking installed files...")
            ++steps;
        else
            named.insert(text);
    }, "Checking ");
    EXPECT_EQ(digests, expected);
    EXPECT_EQ(steps, expectedSteps);
    EXPECT_EQ(named, expectedNames);
    EXPECT_TRUE(bwd::hashAll({}, {}, "Checking ").empty());
}

TEST_F(HashAll, ThrowsTheFirstUnreadableFileInOrder) {
    files[12] = dir / "missing-later";
    files[7] = dir / "missing-first";
    EXPECT_EQ(errorOf([&] { bwd::hashAll(files, {}, "Checking "); }), "Cannot read " + (dir / "missing-first").string());
}

TEST_F(HashAll, StopsWhenProgressThrows) {
    int reports = 0;
    EXPECT_EQ(errorOf([&] {
                  bwd::hashAll(files, [&](const std::string&) {
                      if (++reports == 2) throw std::runtime_error("Update cancelled.");
                  }, "Checking ");
              }),
              "Update cancelled.");
}

// A tree of small files makes no 4 MiB step at all: the reports of finished files
// are what lets the window repaint and the user cancel in the middle of the pass.
TEST(HashAllSmallFiles, ReportsEachFinishedFileWhileHashingSoACancelStopsThePass) {
    TempDir dir;
    std::vector<fs::path> files;
    for (int i = 0; i < 2000; ++i) {
        files.push_back(dir / ("s" + std::to_string(i)));
        writeFile(files.back(), std::to_string(i));
    }
    int reports = 0;
    EXPECT_EQ(errorOf([&] {
                  bwd::hashAll(files, [&](const std::string& text) {
                      EXPECT_EQ(text.rfind("Verifying s", 0), 0u) << text;
                      if (++reports == 3) throw std::runtime_error("Update cancelled.");
                  }, "Verifying ");
              }),
              "Update cancelled.");
    EXPECT_EQ(reports, 3);
}

// A file that takes long still brings a report: the pass would never end without
// one. Here the job of the one file waits for the first report, which can only be
// the report of the file in hand.
TEST(EachFileSlowJob, ReportsTheFileInHandWhileItIsStillBeingWorkedOn) {
    std::promise<void> reported;
    std::future<void> firstReport = reported.get_future();
    bool fed = false;
    bwd::forEachFile(
        1, [&](std::size_t, const std::function<void()>&) { firstReport.wait(); },
        [&](const std::string& text) {
            if (fed) return;
            EXPECT_EQ(text, "Checking slow");
            fed = true;
            reported.set_value();
        },
        [](std::size_t) { return std::string("Checking slow"); }, {});
    EXPECT_TRUE(fed);
}

// A FIFO where a file was (the player controls the game's folder) fails the pass at
// once: its open never waits for a writer that does not come.
TEST(HashAllSlowFile, AFifoIsRefusedInsteadOfWaitedOn) {
    TempDir dir;
    const fs::path pipe = dir / "slow";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_EQ(errorOf([&] { bwd::hashAll({pipe}, {}, "Checking "); }), "Cannot read " + pipe.string());
}

// Once one file failed, the result is decided: the files after it are no longer
// hashed. The big files in hand stop at their next 4 MiB step, and no further file
// is taken up, so the pass reports (almost) none of them as finished.
TEST(HashAllFailure, StopsHashingTheFilesAfterAFailure) {
    TempDir dir;
    std::vector<fs::path> files{dir / "missing"};
    for (int i = 0; i < 4; ++i) {
        files.push_back(dir / ("big" + std::to_string(i)));
        writeFile(files.back(), "");
        fs::resize_file(files.back(), 256 * MiB);  // sparse: no disk space, real reading work
    }
    for (int i = 0; i < 200; ++i) {
        files.push_back(dir / ("small" + std::to_string(i)));
        writeFile(files.back(), "x");
    }
    int finished = 0;
    EXPECT_EQ(errorOf([&] {
                  bwd::hashAll(files, [&](const std::string& text) {
                      if (text != "Checking installed files...") ++finished;
                  }, "Checking ");
              }),
              "Cannot read " + (dir / "missing").string());
    EXPECT_LT(finished, 100) << "the files after the failure were hashed to the end";
}

}  // namespace
