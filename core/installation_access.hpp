#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "core/lock.hpp"

namespace bwd {

// How an update session owns an installation: the installation lock for its whole
// life and, where the location can be written, the update lock of the state folder,
// taken in that order and released in the reverse one. Without the update lock the
// access is read-only; prepareUpdate() upgrades it or throws ProtectedLocation.
//
// Recovery of an interrupted transaction belongs to the installation engine, which
// sits above this folder. The owner therefore hands it in as `Recovery`; it is run
// with root and the state folder each time the update lock is taken, before anyone
// looks at the installation (the application passes the engine's recover).
class InstallationAccess {
public:
    using Recovery = std::function<void(const std::filesystem::path& root, const std::filesystem::path& stateFolder)>;

    // root is the canonical installation root; updaterFolder the user updater folder.
    InstallationAccess(const std::filesystem::path& root, const std::filesystem::path& updaterFolder,
                       Recovery recover);
    ~InstallationAccess();
    InstallationAccess(const InstallationAccess&) = delete;
    InstallationAccess& operator=(const InstallationAccess&) = delete;

    // Afterwards the update lock is held and any interrupted transaction recovered.
    // Throws ProtectedLocation (with the advice for the game app) when the location
    // cannot be written.
    void prepareUpdate();

    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& stateFolder() const { return stateFolder_; }
    // Whether the update lock is held (full access).
    bool canUpdate() const { return updateLock_ != nullptr; }

private:
    std::unique_ptr<Lock> takeUpdateLock();

    std::filesystem::path root_;
    std::filesystem::path stateFolder_;
    // Member order is the release order: the update lock goes first.
    std::unique_ptr<Lock> installationLock_;
    std::unique_ptr<Lock> updateLock_;
    Recovery recover_;
};

}  // namespace bwd
