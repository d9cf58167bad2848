/*
 * Guards an installation with non-blocking flock locks and tests whether a folder can be changed.
 * A Lock opens its file, takes the flock and keeps the descriptor; closing that descriptor
 * releases it. The in-use probe takes the installation lock first and then the game lock of the
 * revision named in the release identity, reading the outcome from the kind of Failure thrown.
 */
#include "core/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <system_error>

#include "core/locations.hpp"
#include "core/random.hpp"
#include "platform/unique_fd.hpp"
#include "fs/hash.hpp"
#include "fs/paths.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

constexpr const char* alreadyRunning = "The game or updater is already running.";

}  // namespace

Lock::Lock(const fs::path& path) {
    fs::create_directories(path.parent_path());
    if (isLink(path)) throw std::runtime_error("Unsafe lock file.");
    // O_NOFOLLOW closes the gap between the check above and the open: a link put in
    // place meanwhile makes the open fail, which reads as a busy lock below.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        if (errno == EACCES || errno == EROFS)
            throw ProtectedLocation("This folder does not allow writing update state.");
        throw Failure(FailureKind::AlreadyRunning, alreadyRunning);
    }
    // flock belongs to the open file description, so a second Lock on the same path fails even
    // inside this process.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) throw Failure(FailureKind::AlreadyRunning, alreadyRunning);
    // Stored only once the flock is held: a constructed Lock owns its lock, and a throw above
    // closes the descriptor.
    fd_ = std::move(fd);
}

GameLock::GameLock(std::string_view revision)
    : lock_(std::make_unique<Lock>(releaseDirectory(revision) / "game.lock")) {}

fs::path installationLockPath(const fs::path& root, const fs::path& updaterFolder) {
    // Hashing the path text yields one fixed-length file name without separators; two spellings of
    // the same folder would get different locks.
    return updaterFolder / "Locks" / (sha256Hex(root.string()) + ".lock");
}

bool installationInUse(const fs::path& root, const fs::path& updaterFolder) {
    if (isLink(updaterFolder) || isLink(updaterFolder / "Locks")) return false;
    try {
        Lock installation(installationLockPath(root, updaterFolder));
        auto identity = nlohmann::json::parse(read(root / releasePath));
        auto revision = identity.at("revision").get<std::string>();
        // The revision becomes a folder name under Versions, so other text never reaches the path.
        if (isLowerHex(revision, 40)) {
            GameLock game(revision);  // taken and released at once: only its availability matters
        }
        return false;
    } catch (const Failure& error) {
        // ProtectedLocation lands here too; its kind is ReadOnlyLocation, so it yields false.
        return error.kind() == FailureKind::AlreadyRunning;
    } catch (const std::exception&) {
        return false;  // a damaged release identity says nothing about a running game
    }
}

bool writableDirectory(const fs::path& dir) {
    std::error_code error;
    if (!fs::is_directory(fs::status(dir, error)) || error) return false;
    const fs::path probe = dir / (".bwd-write-probe-" + randomHex(12));
    fs::path moved = probe;
    moved += ".moved";

    auto attempt = [&] {
        std::error_code failed;
        if (!fs::create_directory(probe, failed) || failed) return false;
        UniqueFd file(::open((probe / "test").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) return false;
        ssize_t written;
        do {
            written = ::write(file.get(), "x", 1);
        } while (written < 0 && errno == EINTR);
        // Closing is checked because some file systems report a failed write only then.
        if (written != 1 || file.close() != 0) return false;
        fs::rename(probe, moved, failed);
        return !failed;
    };
    const bool writable = attempt();
    std::error_code ignored;  // the probes are ours; a leftover one harms nothing
    // Either name may exist, depending on whether the attempt stopped before or after the rename.
    fs::remove_all(probe, ignored);
    fs::remove_all(moved, ignored);
    return writable;
}

std::string writableLocationHelp(bool launcher) {
    return std::string("This location is read-only or protected. Move ") + (launcher ? "the launcher" : "the game app") +
           " out of the disk image or protected folder into a folder you own, such as your user's Applications "
           "folder. Reopen it there. Your cached downloads will still be available.";
}

}  // namespace bwd
