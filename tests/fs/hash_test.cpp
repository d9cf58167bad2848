/*
 * Checks the SHA-256 helpers and the lowercase-hex test. String digests are pinned to known
 * vectors, and the file tests then use the string hash as the reference for the same bytes written
 * to a temporary folder. The other cases cover how often progress is reported, the message a
 * failed read carries, and that an exception from the progress callback reaches the caller.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "fs/hash.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
using bwd::testing::TempDir;
using bwd::testing::writeFile;

constexpr std::size_t MiB = 1024 * 1024;

TEST(Sha256, MatchesPublishedVectors) {
    struct Case {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) EXPECT_EQ(bwd::sha256Hex(c.input), c.digest) << c.input.size() << " bytes";
}

TEST(HashFile, HashesTheFileBytesAndReportsOncePerFourMebibytes) {
    TempDir dir;
    struct Case {
        std::size_t size;
        // Counts groups of sixteen chunks of up to 256 KiB: 4 MiB - 256 KiB is fifteen chunks and
        // gives no report, while 13 MiB + 7 is 53 chunks and gives three.
        int reports;
    } cases[] = {
        {0, 0}, {1, 0}, {4 * MiB - 256 * 1024, 0}, {4 * MiB - 1, 1} /* a short sixteenth chunk still counts */, {4 * MiB, 1}, {4 * MiB + 1, 1}, {8 * MiB, 2}, {13 * MiB + 7, 3},
    };
    for (const auto& c : cases) {
        std::string bytes(c.size, '\0');
        // The product alone repeats every 256 bytes and would make all 256 KiB chunks equal. The
        // shifted term adds one every 4096 bytes, so neighbouring chunks differ and swapping them
        // changes the digest.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 12));
        const fs::path file = dir / ("f" + std::to_string(c.size));
        writeFile(file, bytes);
        int reports = 0;
        std::string text;
        const std::string digest = bwd::hashFile(file, [&](const std::string& t) {
            ++reports;
            text = t;
        });
        EXPECT_EQ(digest, bwd::sha256Hex(bytes)) << c.size;
        EXPECT_EQ(reports, c.reports) << c.size;
        if (reports) {
            EXPECT_EQ(text, "Checking installed files...");
        }
        EXPECT_EQ(bwd::hashFile(file), digest) << "without progress, " << c.size;
    }
}

TEST(HashFile, NamesTheFileItCouldNotRead) {
    TempDir dir;
    const fs::path missing = dir / "missing";
    try {
        bwd::hashFile(missing);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot read " + missing.string());
    }
    // A folder (like a FIFO or a device) is refused as it is opened: only a regular
    // file is ever read.
    try {
        bwd::hashFile(dir.path());
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot read " + dir.path().string());
    }
}

TEST(HashFile, ProgressThatThrowsStopsTheHash) {
    TempDir dir;
    // Large enough for two reports; a one-byte file would never call the callback, so nothing
    // would throw.
    writeFile(dir / "f", std::string(8 * MiB, 'x'));
    EXPECT_THROW(bwd::hashFile(dir / "f", [](const std::string&) { throw std::runtime_error("cancelled"); }),
                 std::runtime_error);
}

TEST(IsLowerHex, AcceptsOnlyLowercaseDigitsOfTheExactLength) {
    EXPECT_TRUE(bwd::isLowerHex("0123456789abcdef", 16));
    EXPECT_FALSE(bwd::isLowerHex("0123456789ABCDEF", 16));
    EXPECT_FALSE(bwd::isLowerHex("0123456789abcde", 16));
    // Right length, but "g" is the first letter past the hex digits.
    EXPECT_FALSE(bwd::isLowerHex("0123456789abcdeg", 16));
    EXPECT_FALSE(bwd::isLowerHex("", 1));
}

}  // namespace
