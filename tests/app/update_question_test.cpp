/*
 * Checks, letter by letter, the texts a player is asked before an update or a repair, and the
 * count of damaged things. updateQuestion and readyQuestion build a headline and a body parted by
 * a blank line, while repairQuestion puts a count and a size into one sentence. damagedCount turns
 * manifest indices into a number fit for such a sentence. Each test runs a table or a single call
 * on plain values, so a changed word or unit shows up here.
 */
#include <gtest/gtest.h>

#include "app/check_files.hpp"
#include "app/run.hpp"
#include "engine/repair.hpp"
#include "release/manifest.hpp"

namespace bwd {
namespace {

TEST(UpdateQuestion, NamesTheVersionAndTheDownloadInTheOneSizeFormat) {
    struct Case {
        std::uint64_t bytes;
        std::string size;
    };
    // One byte takes the singular, and sizes from 1024 up get one decimal: 52429 / 1024 = 51.2002
    // gives 51.2 KiB. 12897484 / 1048576 is just under 12.3, so the decimal has to be rounded;
    // cutting it off would show 12.2.
    const Case cases[] = {{1, "1 byte"}, {368, "368 bytes"}, {52429, "51.2 KiB"}, {1048576, "1.0 MiB"},
                          {12897484, "12.3 MiB"}, {5ull << 40, "5.0 TiB"}};
    for (const Case& c : cases) {
        EXPECT_EQ(updateQuestion("2.1", c.bytes),
                  "Version 2.1 is available\n\nDownload: " + c.size +
                      " of changed files.\nYour saves and settings will carry over.\n\nThe previous installation "
                      "is kept for recovery.")
            << c.bytes;
    }
}

// Zero bytes is a case of its own: the download line becomes a sentence instead of "0 bytes".
TEST(UpdateQuestion, SaysThereIsNothingToDownloadWhenEverythingIsAlreadyHere) {
    EXPECT_EQ(updateQuestion("2.1", 0),
              "Version 2.1 is available\n\nNothing to download: everything the update needs is already here.\nYour "
              "saves and settings will carry over.\n\nThe previous installation is kept for recovery.");
}

TEST(UpdateQuestion, AReadyReleaseSaysItIsReadyAndNeedsNoDownload) {
    EXPECT_EQ(readyQuestion("2.1"),
              "Version 2.1 is ready\n\nNothing to download: it was prepared while you played.\nYour saves and "
              "settings will carry over.\n\nThe previous installation is kept for recovery.");
}

TEST(RepairQuestion, CountsTheFilesAndTheSizeStillToDownload) {
    struct Case {
        std::size_t files;
        std::uint64_t bytes;
        std::string question;
    };
    // Noun, verb and pronoun follow the file count, not the size: one file "is" damaged and the
    // question ends in "it", two "are" and it ends in "them". 340,000,000 / 1,048,576 = 324.249
    // reads 324.2 MiB.
    const Case cases[] = {
        {12, 340'000'000, "12 game files are damaged or missing (324.2 MiB to download). Repair them?"},
        {1, 1, "1 game file is damaged or missing (1 byte to download). Repair it?"},
        {1, 368, "1 game file is damaged or missing (368 bytes to download). Repair it?"},
        {3, 2'100'000, "3 game files are damaged or missing (2.0 MiB to download). Repair them?"},
        {2, 0, "2 game files are damaged or missing (nothing to download). Repair them?"},
    };
    for (const Case& c : cases) EXPECT_EQ(repairQuestion(c.files, c.bytes), c.question) << c.files << " " << c.bytes;
}

// Entries below a listed directory are covered by that directory, so a lost folder counts once
// however much was in it.
TEST(DamagedCount, CountsWhatAPlayerWouldCountInTheGamesFolder) {
    const auto entry = [](std::string path, EntryType type) {
        ManifestEntry made;
        made.path = std::move(path);
        made.type = type;
        return made;
    };
    // The number behind each entry is its index, which the cases below use in entries and modes.
    const std::vector<ManifestEntry> files = {
        entry("Contents", EntryType::Directory),                       // 0
        entry("Contents/Data", EntryType::Directory),                  // 1
        entry("Contents/Data/a.pak", EntryType::File),                 // 2
        entry("Contents/Data/b.pak", EntryType::File),                 // 3
        entry("Contents/Data/Maps", EntryType::Directory),             // 4
        entry("Contents/Data/Maps/coast.map", EntryType::File),        // 5
        entry("Contents/Data/Maps/marsh.map", EntryType::File),        // 6
        entry("Contents/MacOS/BWDGame", EntryType::File),              // 7
        entry("Contents/Resources/release.json", EntryType::File),     // 8
        entry("Contents/Data.pak", EntryType::File),                   // 9
    };
    struct Case {
        const char* name;
        std::vector<std::size_t> entries;
        std::vector<std::size_t> modes;
        std::size_t count;
    };
    // In the third case b.pak (3) counts, Maps (4) counts, and its two maps (5, 6) are covered by
    // it: 2. In the last, "Contents/Data.pak" begins with "Contents/Data" but is no child of it,
    // so the comparison must respect the slash. An index in both entries and modes is one file.
    const Case cases[] = {
        {"a deleted folder is one thing gone", {1, 2, 3, 4, 5, 6}, {}, 1},
        {"a deleted folder and the game's executable", {1, 2, 3, 4, 5, 6, 7}, {}, 2},
        {"a deleted folder inside a folder with a damaged file beside it", {3, 4, 5, 6}, {}, 2},
        {"separate files", {2, 5, 7, 8}, {}, 4},
        {"wrong contents and wrong permissions of one file", {7}, {7}, 1},
        {"permissions only", {}, {2, 7}, 2},
        {"a file whose name starts like a deleted folder's is counted", {1, 2, 3, 4, 5, 6, 9}, {}, 2},
    };
    for (const Case& c : cases) {
        Damage damage;
        damage.entries = c.entries;
        damage.modes = c.modes;
        EXPECT_EQ(damagedCount(files, damage), c.count) << c.name;
    }
}

}  // namespace
}  // namespace bwd
