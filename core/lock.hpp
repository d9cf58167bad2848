#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "platform/unique_fd.hpp"

namespace bwd {

// The location does not allow writing. Callers catch it by type and fall back to
// read-only behaviour.
class ProtectedLocation : public Failure {
public:
    explicit ProtectedLocation(const std::string& sentence) : Failure(FailureKind::ReadOnlyLocation, sentence) {}
};

// An exclusive advisory lock (flock) on a small empty lock file, held for the life of
// the object and never waited for: a second taker fails at once with "The game or
// updater is already running." (AlreadyRunning). The descriptor is close-on-exec, so a started
// program never inherits the lock, and the lock vanishes when its holder dies.
class Lock {
public:
    // Creates the lock file's folder and the file itself when missing. Throws
    // ProtectedLocation when the file cannot be created for lack of permission or on
    // a read-only volume.
    explicit Lock(const std::filesystem::path& path);

private:
    UniqueFd fd_;
};

// The game lock of a revision: "game.lock" in the revision's per-release folder.
class GameLock {
public:
    explicit GameLock(std::string_view revision);

private:
    std::unique_ptr<Lock> lock_;
};

// The installation lock file of a root: updaterFolder + "Locks" + SHA-256 of the
// root's path text + ".lock". Callers pass the canonical root.
std::filesystem::path installationLockPath(const std::filesystem::path& root,
                                           const std::filesystem::path& updaterFolder);

// Whether another process holds the installation lock of root or the game lock of
// its installed revision. Anything that keeps the probe from telling counts as not
// in use; the later real acquisition then reports it.
bool installationInUse(const std::filesystem::path& root, const std::filesystem::path& updaterFolder);

// Whether a folder accepts what an installation or update does there: creating a
// folder, writing a file into it and renaming the folder.
bool writableDirectory(const std::filesystem::path& dir);

// The advice shown for a read-only or protected location, naming the launcher or
// the game app as the thing to move.
std::string writableLocationHelp(bool launcher);

}  // namespace bwd
