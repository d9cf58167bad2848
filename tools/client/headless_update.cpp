/*
 * Brings one game folder up to date in a single blocking call: it takes the update lock, settles
 * any interrupted switch, notes what is installed, runs the shared update sequence and copies its
 * outcome into a plain result.
 */
#include "tools/client/headless_update.hpp"

#include "app/update_sequence.hpp"
#include "core/installation.hpp"
#include "core/lock.hpp"
#include "engine/recover.hpp"

namespace bwd {
namespace fs = std::filesystem;

HeadlessUpdate updateHeadless(const std::string& serviceUrl, const ClientFolders& folders) {
    const auto& [root, stateFolder, cache] = folders;
    fs::create_directories(stateFolder);
    fs::create_directories(cache);
    // Held until the function returns. It must precede recover, which works on the same state.
    const Lock updateLock(stateFolder / "update.lock");
    recover(root, stateFolder);

    HeadlessUpdate result;
    // Looked up only after recovery, which may change root. symlink_status does not follow links,
    // so a dangling link counts as installed.
    result.wasInstalled = fs::exists(fs::symlink_status(root));
    std::optional<ReleaseIdentity> installed;
    if (result.wasInstalled) installed = readReleaseIdentity(root);
    if (installed) result.fromVersion = installed->version;
    // The window's own sequence, asking nothing: a fleet of launchers whose players
    // all say yes.
    const UpdateOutcome outcome = updateInstallation(root, stateFolder, installed, UpdateService{serviceUrl, cache}, {});
    result.upToDate = outcome.result == UpdateOutcome::Result::UpToDate;
    result.version = outcome.release.version;
    result.revision = outcome.release.revision;
    result.filesKept = outcome.filesKept;
    result.files = outcome.files;
    result.downloadBytes = outcome.downloadBytes;
    return result;
}

}  // namespace bwd
