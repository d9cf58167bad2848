#include "tools/client/headless_update.hpp"

#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/installation.hpp"
#include "core/lock.hpp"
#include "engine/activate.hpp"
#include "engine/plan.hpp"
#include "engine/recover.hpp"
#include "engine/stage.hpp"
#include "engine/verify_platform.hpp"
#include "net/download.hpp"
#include "release/channel.hpp"
#include "release/manifest.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

std::size_t countFiles(const std::vector<ManifestEntry>& files) {
    std::size_t count = 0;
    for (const ManifestEntry& entry : files)
        if (entry.type == EntryType::File) ++count;
    return count;
}

}  // namespace

HeadlessUpdate updateHeadless(const std::string& serviceUrl, const ClientFolders& folders) {
    const auto& [root, stateFolder, cache] = folders;
    fs::create_directories(stateFolder);
    fs::create_directories(cache);
    const Lock updateLock(stateFolder / "update.lock");
    recover(root, stateFolder);

    HeadlessUpdate result;
    result.wasInstalled = fs::exists(fs::symlink_status(root));
    const ReleaseIdentity installed = result.wasInstalled ? readReleaseIdentity(root) : ReleaseIdentity{};
    result.fromVersion = installed.version;
    const TextProgress quiet;
    const nlohmann::json channel = checkChannel(serviceUrl, stateFolder, 30000, quiet);
    if (result.wasInstalled && channel.at("revision") == installed.revision) {
        result.upToDate = true;
        result.version = installed.version;
        result.revision = installed.revision;
        return result;
    }

    const ReleaseManifest manifest = fetchManifest(serviceUrl, channel, quiet);
    const Plan changes = plan(root, manifest.files, quiet);
    result.downloadBytes = downloadSize(manifest.files, changes, stateFolder, cache);
    const ObtainBlob single = [&](const PendingDownload& payload) { download(serviceUrl, payload, quiet); };
    const ObtainPending batch = [&](const std::vector<PendingDownload>& pending, const TextProgress& sink) {
        downloadBatch(serviceUrl, pending, sink);
    };
    const fs::path staged = stage(root, manifest.files, changes, stateFolder, single, quiet, cache, batch);
    // The launcher refuses an app that differs from its seal, and pays for that check
    // on every update; so does this client, or a benchmark's figures would flatter it.
    verifyPlatform(staged);
    const ReleaseIdentity fresh = readReleaseIdentity(staged);
    if (nlohmann::json(fresh.revision) != manifest.header.at("revision"))
        throw std::runtime_error("Installed release identity mismatch.");
    if (result.wasInstalled) activate(root, staged, stateFolder, manifest.header);
    else installNew(root, staged, stateFolder, manifest.header);

    result.version = fresh.version;
    result.revision = fresh.revision;
    result.filesKept = changes.reused.size();
    result.files = countFiles(manifest.files);
    return result;
}

}  // namespace bwd
