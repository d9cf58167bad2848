#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace bwd {

// What went wrong, for the code that decides what a player sees next. The sentence
// the player reads is the exception's text; callers decide on the kind only, so a
// change of wording never changes behaviour.
enum class FailureKind {
    // Nothing decides on it: the sentence is shown as it stands.
    Unexpected,
    // The player cancelled (Escape, the progress button, the close button).
    Cancelled,
    // The update or download service did not answer, or answered with an error.
    ServiceUnavailable,
    // A download stopped after its retries; what arrived is kept for the next try.
    DownloadIncomplete,
    // The service sent bytes that are not the content they were asked for.
    DamagedContent,
    // A disk ran out of space.
    NoSpace,
    // A disk failed to read or write (an input/output error).
    DiskError,
    // The location does not allow writing.
    ReadOnlyLocation,
    // Another launcher, updater or the game itself holds the lock.
    AlreadyRunning,
    // The service has published nothing at that address yet.
    NotPublished,
    // The service answered with update information past its expiry: a mirror or an
    // attacker may be holding back later releases. The installed game stays playable.
    OutOfDate,
};

class Failure : public std::runtime_error {
public:
    Failure(FailureKind kind, const std::string& sentence) : std::runtime_error(sentence), kind_(kind) {}
    FailureKind kind() const noexcept { return kind_; }

private:
    FailureKind kind_;
};

// A disk too full for what an update or installation still has to write, with the
// figures that tell the player how much to free and where.
class SpaceShortfall : public Failure {
public:
    // `work`: what needs the space, "update", "installation" or "repair".
    SpaceShortfall(std::string volume, std::uint64_t bytes, const std::string& work);
    const std::string& volume() const noexcept { return volume_; }
    std::uint64_t bytes() const noexcept { return bytes_; }

private:
    std::string volume_;
    std::uint64_t bytes_;
};

// The kind of any exception: a Failure's own, a system error's by its number, and
// Unexpected for everything else.
FailureKind failureKind(const std::exception& error) noexcept;

// Where a library error left our code; it chooses the sentence the player reads.
enum class Activity {
    // Downloading, checking and placing the files of an update.
    Preparing,
    // Downloading, checking and placing the files of a new installation.
    Installing,
    // Downloading and placing the damaged or missing files of the installed game.
    Repairing,
    // Switching the installed game to another tree under the journal.
    Switching,
    // Carrying saved games and settings over to another version.
    CarryingOverSaves,
    // Copying the updater to where it runs from during an update.
    PreparingUpdater,
    // Anything else the launcher does before or around the game.
    Launching,
};

// Rethrows the exception being handled so that a player can act on it: a Failure
// and our own sentences pass unchanged (a SpaceShortfall reworded for the
// activity's word: installation, repair); a system or library error (a
// std::filesystem::filesystem_error, a JSON error) becomes a sentence for
// `activity` with no internal path in it, and its original text goes to standard
// error for a bug report. Call only inside a catch block.
[[noreturn]] void rethrowForPlayer(Activity activity);

// Runs `step`, passing what it throws through rethrowForPlayer.
template <class Step>
decltype(auto) during(Activity activity, Step&& step) {
    try {
        return step();
    } catch (...) {
        rethrowForPlayer(activity);
    }
}

// The kind a system error number stands for: NoSpace, DiskError, ReadOnlyLocation
// or Unexpected.
FailureKind systemFailureKind(int error) noexcept;

}  // namespace bwd
