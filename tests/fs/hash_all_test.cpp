#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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
    int reports = 0;
    int expectedReports = 0;
    for (const auto& file : files) bwd::hashFile(file, [&](const std::string&) { ++expectedReports; });
    const auto caller = std::this_thread::get_id();
    const auto digests = bwd::hashAll(files, [&](const std::string& text) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        EXPECT_EQ(text, "Checking installed files...");
        ++reports;
    });
    EXPECT_EQ(digests, expected);
    EXPECT_EQ(reports, expectedReports);
    EXPECT_TRUE(bwd::hashAll({}, {}).empty());
}

TEST_F(HashAll, ThrowsTheFirstUnreadableFileInOrder) {
    files[12] = dir / "missing-later";
    files[7] = dir / "missing-first";
    EXPECT_EQ(errorOf([&] { bwd::hashAll(files, {}); }), "Cannot read " + (dir / "missing-first").string());
}

TEST_F(HashAll, StopsWhenProgressThrows) {
    int reports = 0;
    EXPECT_EQ(errorOf([&] {
                  bwd::hashAll(files, [&](const std::string&) {
                      if (++reports == 2) throw std::runtime_error("Update cancelled.");
                  });
              }),
              "Update cancelled.");
}

}  // namespace
