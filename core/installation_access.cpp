#include "core/installation_access.hpp"

#include <stdexcept>
#include <system_error>

#include "core/locations.hpp"
#include "fs/paths.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {


bool isProtectionError(const std::error_code& code) {
    return code == std::errc::permission_denied || code == std::errc::read_only_file_system;
}

}  // namespace

InstallationAccess::InstallationAccess(const fs::path& root, const fs::path& updaterFolder, Recovery recover)
    : root_(root), stateFolder_(stateDirectory(root)), recover_(std::move(recover)) {
    if (isLink(updaterFolder) || isLink(updaterFolder / "Locks")) throw std::runtime_error("Unsafe updater storage.");
    installationLock_ = std::make_unique<Lock>(installationLockPath(root_, updaterFolder));
    if (isLink(stateFolder_)) throw std::runtime_error("Unsafe update state folder.");

    if (writableDirectory(root_.parent_path()) && (!present(stateFolder_) || writableDirectory(stateFolder_))) {
        // A location that turns out to refuse writing gives read-only access; every
        // other failure, a busy update lock among them, ends the construction.
        try {
            updateLock_ = takeUpdateLock();
        } catch (const ProtectedLocation&) {
        } catch (const fs::filesystem_error& error) {
            if (!isProtectionError(error.code())) throw;
        }
    }
    if (!updateLock_ && present(journalFile(stateFolder_)))
        throw std::runtime_error(
            "An interrupted update must recover before the game can be moved. Restore write access to its original "
            "folder, then reopen the launcher. Keep its .bwd-update folder intact.");
}

InstallationAccess::~InstallationAccess() = default;

void InstallationAccess::prepareUpdate() {
    if (!writableDirectory(root_.parent_path()) || (present(stateFolder_) && !writableDirectory(stateFolder_)))
        throw ProtectedLocation(writableLocationHelp(false));
    if (updateLock_) return;
    updateLock_ = takeUpdateLock();
}

// The lock is handed out only once recovery has run, so a held update lock always
// means a consistent installation; a failed recovery releases it and the next
// attempt recovers again.
std::unique_ptr<Lock> InstallationAccess::takeUpdateLock() {
    fs::create_directories(stateFolder_);
    auto lock = std::make_unique<Lock>(stateFolder_ / "update.lock");
    recover_(root_, stateFolder_);
    return lock;
}

}  // namespace bwd
