#include <gtest/gtest.h>

#include "app/check_files.hpp"
#include "app/run.hpp"

namespace bwd {
namespace {

TEST(UpdateQuestion, NamesTheVersionAndTheDownloadInMebibytesWithOneDecimal) {
    struct Case {
        std::uint64_t bytes;
        std::string size;
    };
    const Case cases[] = {{1, "0.0"}, {52428, "0.0"}, {52429, "0.1"}, {1048576, "1.0"},
                          {12897484, "12.3"}, {5ull << 40, "5242880.0"}};
    for (const Case& c : cases) {
        EXPECT_EQ(updateQuestion("2.1", c.bytes),
                  "Version 2.1 is available\n\nDownload: " + c.size +
                      " MiB of changed files.\nYour saves and settings will carry over.\n\nThe previous installation "
                      "is kept for recovery.")
            << c.bytes;
    }
}

TEST(UpdateQuestion, SaysThereIsNothingToDownloadWhenEverythingIsAlreadyHere) {
    EXPECT_EQ(updateQuestion("2.1", 0),
              "Version 2.1 is available\n\nNothing to download: everything the update needs is already here.\nYour "
              "saves and settings will carry over.\n\nThe previous installation is kept for recovery.");
}

TEST(RepairQuestion, CountsTheFilesAndTheMegabytesStillToDownload) {
    struct Case {
        std::size_t files;
        std::uint64_t bytes;
        std::string question;
    };
    const Case cases[] = {
        {12, 340'000'000, "12 game files are damaged or missing (340 MB to download). Repair them?"},
        {1, 1, "1 game file is damaged or missing (1 MB to download). Repair them?"},
        {3, 1'000'001, "3 game files are damaged or missing (2 MB to download). Repair them?"},
        {2, 0, "2 game files are damaged or missing (nothing to download). Repair them?"},
    };
    for (const Case& c : cases) EXPECT_EQ(repairQuestion(c.files, c.bytes), c.question) << c.files << " " << c.bytes;
}

}  // namespace
}  // namespace bwd
