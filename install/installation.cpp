/*
 * Installs the game by one of two routes: from a single installer archive, downloaded or cached,
 * or from the files a manifest lists. Both check the target first, build a staged copy, verify its
 * identity and only then let switchIn() put it in place, so a download or check that throws never
 * reaches the switch. The archive route also holds a lock on its cache folder meanwhile.
 */
#include "install/installation.hpp"

#include <stdexcept>

#include "core/installation.hpp"
#include "core/locations.hpp"
#include "core/lock.hpp"
#include "engine/activate.hpp"
#include "engine/plan.hpp"
#include "engine/verify_platform.hpp"
#include "fs/paths.hpp"
#include "install/installer_image.hpp"
#include "net/download.hpp"
#include "net/download_cache.hpp"
#include "release/manifest.hpp"
#include "release/version.hpp"

namespace bwd {

namespace fs = std::filesystem;

namespace {

void checkTarget(const fs::path& target, const fs::path& stateFolder, bool replaceBootstrap) {
    // The flag turns the demand round: with it the target must be a bootstrap launcher, without it
    // nothing may exist there.
    const bool usable = replaceBootstrap ? isBootstrap(target) : !present(target);
    if (!usable)
        throw std::runtime_error(
            "A game already exists here. Open its remaster launcher, or choose another installation folder.");
    if (replaceBootstrap) {
        if (inside(executable(), target))
            throw std::runtime_error("The installer must run outside the app being installed.");
        verifyPlatform(target);
    }
    // The parent is tested because a new target does not exist yet.
    if (!writableDirectory(target.parent_path()) || !writableDirectory(stateFolder))
        throw ProtectedLocation(writableLocationHelp(true));
}

// The switch itself: in place of the downloaded launcher (kept as the backup), or
// as a new installation.
void switchIn(const fs::path& target, const fs::path& staged, const fs::path& stateFolder,
              const nlohmann::json& record, bool replaceBootstrap) {
    if (!replaceBootstrap) {
        installNew(target, staged, stateFolder, record);
        return;
    }
    // Checked again, since checkTarget() ran before the staged copy was built and verified, time
    // enough for the target to change.
    if (!isBootstrap(target)) throw std::runtime_error("The installation destination changed. Reopen the launcher.");
    activate(target, staged, stateFolder, record);
}

}  // namespace

void installFromArchive(const fs::path& target, const fs::path& stateFolder, const nlohmann::json& release,
                        const std::string& url, const TextProgress& onStatus, fs::path cacheFolder,
                        bool replaceBootstrap) {
    checkTarget(target, stateFolder, replaceBootstrap);
    // No cache folder given means one under the state folder, whose image is deleted after the
    // install; a caller's folder keeps its image.
    const bool privateCache = cacheFolder.empty();
    const fs::path folder = privateCache ? stateFolder / "cache" : cacheFolder;
    if (fs::is_symlink(fs::symlink_status(folder))) throw std::runtime_error("Unsafe installer cache.");
    fs::create_directories(folder);
    // Stays in scope to the end of the function, covering the cache check, the download, the
    // extraction and the removal.
    const auto cacheLock = lockDownloadCache(folder);

    const auto digest = release.at("sha256").get<std::string>();
    const auto bytes = release.at("bytes").get<std::uint64_t>();
    const fs::path file = folder / (digest + ".installer");
    if (fs::is_symlink(fs::symlink_status(file))) throw std::runtime_error("Unsafe installer cache file.");

    // This variable hides the function present() for the rest of the body.
    bool present = cachedPayload(file, bytes, digest, onStatus);
    // With the private cache both paths are the same and there is nothing to import; with a
    // caller's folder, an image in the state folder's cache may save the download.
    const fs::path older = stateFolder / "cache" / file.filename();
    if (!present && older != file) present = importCachedPayload(older, file, bytes, digest, onStatus);
    downloadSpace(stateFolder, folder, release.at("max_installed_bytes").get<std::uint64_t>(),
                  present ? 0 : pendingDownload(file, bytes));
    if (!present) downloadURL(url, digest, bytes, file, onStatus, {});

    if (onStatus) onStatus("Opening game installer...");
    const fs::path staged = extractInstaller(file, stateFolder, release, onStatus);
    if (onStatus) onStatus("Verifying installation...");
    verifyInstallerIdentity(staged, release, onStatus);
    if (onStatus) onStatus("Finishing installation...");
    // This route records only a sequence of 0 and the revision; the manifest route records its
    // whole header.
    const nlohmann::json record{{"sequence", 0u}, {"revision", release.at("revision")}};
    switchIn(target, staged, stateFolder, record, replaceBootstrap);

    if (privateCache) {
        std::error_code ignored;  // the game is installed; a leftover image only takes space
        fs::remove(file, ignored);
    }
}

void installFromManifest(const fs::path& target, const fs::path& stateFolder, const ReleaseManifest& manifest,
                         const ObtainBlob& obtainBlob, const TextProgress& onStatus, fs::path cacheFolder,
                         bool replaceBootstrap, const ObtainPending& obtainPending) {
    const nlohmann::json& header = manifest.header;
    // System and entrypoint are settled before the target is looked at or staging begins.
    compatibleOS(header.at("minimum_os").get<std::string>());
    if (header.at("entrypoint") != std::string(launcher)) throw std::runtime_error("Unexpected game launcher.");
    checkTarget(target, stateFolder, replaceBootstrap);
    const Plan planned = plan(target, manifest.files, onStatus);
    const fs::path staged =
        stage(target, manifest.files, planned, stateFolder, obtainBlob, onStatus, cacheFolder, obtainPending);
    if (onStatus) onStatus("Verifying installation...");
    verifyInstallerIdentity(staged, header, onStatus);
    if (onStatus) onStatus("Finishing installation...");
    switchIn(target, staged, stateFolder, header, replaceBootstrap);
}

}  // namespace bwd
