// Library errors leave our code as sentences a player can act on, with no path in
// them; our own failures pass unchanged.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <system_error>

#include "core/failure.hpp"

namespace bwd {
namespace {
namespace fs = std::filesystem;

// Looks like a player's own folder; the test searches each sentence for its beginning to show that
// no path got through.
const fs::path secretPath = "/Users/player/Games/Brinewood Remastered.app/Contents";

// Throws what std::filesystem throws when a copy fails: an error number together with two paths.
// Library implementations commonly print the paths in what(), so handing that text on would show
// them to the player.
[[noreturn]] void fileError(int error) {
    throw fs::filesystem_error("cannot copy file", secretPath, secretPath / "x",
                               std::error_code(error, std::generic_category()));
}

// during() runs the function and lets its error out again, reworded where it came from a library.
// The activity gives the opening and the error the rest: Preparing with ENOSPC becomes "The update
// could not be prepared" followed by "the disk is full".
TEST(RethrowForPlayer, LibraryErrorsBecomeSentencesWithoutPaths) {
    struct Case {
        std::string name;
        Activity activity;
        std::function<void()> fail;
        FailureKind kind;
        std::string sentence;
    };
    // Numbers without a sentence of their own fall back to the system's text in brackets, as
    // ENAMETOOLONG does. A SpaceShortfall made with the word "update" is still told in terms of
    // the activity it surfaced in: under Installing, 5,000,000 / 1,048,576 = 4.77 reads "the
    // installation needs 4.8 MiB more".
    const Case cases[] = {
        {"full disk while preparing", Activity::Preparing, [] { fileError(ENOSPC); }, FailureKind::NoSpace,
         "The update could not be prepared: the disk is full. Free some space, then try again."},
        {"quota while installing", Activity::Installing, [] { fileError(EDQUOT); }, FailureKind::NoSpace,
         "The game could not be installed: the disk is full. Free some space, then try again."},
        {"input/output error while switching", Activity::Switching, [] { fileError(EIO); }, FailureKind::DiskError,
         "The game could not switch versions: the disk reported an error. Check the disk, then try again."},
        {"read-only volume while carrying saves over", Activity::CarryingOverSaves, [] { fileError(EROFS); },
         FailureKind::ReadOnlyLocation,
         "Your saves could not be carried over: a folder it needs does not allow writing. Check its permissions, then "
         "try again."},
        {"anything else names the system's reason", Activity::PreparingUpdater, [] { fileError(ENAMETOOLONG); },
         FailureKind::Unexpected,
         "The updater could not be started (File name too long). Try again; if it keeps happening, please report it."},
        {"damaged JSON", Activity::Launching, [] { const auto parsed = nlohmann::json::parse("{"); }, FailureKind::Unexpected,
         "The launcher could not go on (unreadable data). Try again; if it keeps happening, please report it."},
        {"our own sentence", Activity::Switching, [] { throw std::runtime_error("Invalid update sequence."); },
         FailureKind::Unexpected, "Invalid update sequence."},
        {"a Failure", Activity::Preparing,
         [] { throw Failure(FailureKind::Cancelled, "Update cancelled. Your current game is ready to play."); },
         FailureKind::Cancelled, "Update cancelled. Your current game is ready to play."},
        {"a shortfall during an update", Activity::Preparing, [] { throw SpaceShortfall("Data", 320'000'001, "update"); },
         FailureKind::NoSpace, "Not enough free space on Data: the update needs 305.2 MiB more."},
        {"a shortfall during an installation", Activity::Installing,
         [] { throw SpaceShortfall("Data", 5'000'000, "update"); }, FailureKind::NoSpace,
         "Not enough free space on Data: the installation needs 4.8 MiB more."},
        {"a shortfall during a repair", Activity::Repairing,
         [] { throw SpaceShortfall("Data", 368, "update"); }, FailureKind::NoSpace,
         "Not enough free space on Data: the repair needs 368 bytes more."},
    };
    for (const Case& c : cases) {
        try {
            // A normal return would mean the error was swallowed, so reaching the next line fails
            // the case.
            during(c.activity, c.fail);
            ADD_FAILURE() << c.name << ": nothing thrown";
        } catch (const std::exception& error) {
            EXPECT_EQ(error.what(), c.sentence) << c.name;
            // The kind must survive the rewording, since it is read from the error that comes out,
            // not from the one thrown inside.
            EXPECT_EQ(failureKind(error), c.kind) << c.name;
            EXPECT_EQ(std::string(error.what()).find("/Users"), std::string::npos) << c.name;
        }
    }
}

TEST(FailureKind, SystemErrorsAreKnownByTheirNumbers) {
    struct Case {
        int error;
        FailureKind kind;
    };
    // A used-up quota counts as a full disk, and a denied permission as a read-only location.
    // ENOENT stands for the numbers that get no kind of their own.
    const Case cases[] = {{ENOSPC, FailureKind::NoSpace},           {EDQUOT, FailureKind::NoSpace},
                          {EIO, FailureKind::DiskError},            {EROFS, FailureKind::ReadOnlyLocation},
                          {EACCES, FailureKind::ReadOnlyLocation},  {ENOENT, FailureKind::Unexpected}};
    for (const Case& c : cases) {
        // Each number is tried in two exception types and two error categories, so a classifier
        // that knew only generic_category would fail on the second check.
        EXPECT_EQ(failureKind(std::system_error(c.error, std::generic_category())), c.kind) << c.error;
        EXPECT_EQ(failureKind(fs::filesystem_error("x", std::error_code(c.error, std::system_category()))), c.kind)
            << c.error;
    }
    // The message says the disk is full, but without an error code the text must not decide the
    // kind.
    EXPECT_EQ(failureKind(std::runtime_error("No space left on device")), FailureKind::Unexpected);
}

}  // namespace
}  // namespace bwd
