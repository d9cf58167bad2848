#include "app/update_sequence.hpp"

#include <stdexcept>
#include <vector>

#include "app/game_cache.hpp"
#include "core/failure.hpp"
#include "engine/activate.hpp"
#include "engine/contents.hpp"
#include "engine/kept_files.hpp"
#include "engine/plan.hpp"
#include "engine/stage.hpp"
#include "engine/verify_platform.hpp"
#include "install/installation.hpp"
#include "net/download.hpp"
#include "net/download_cache.hpp"
#include "release/channel.hpp"
#include "release/manifest.hpp"
#include "release/version.hpp"

namespace bwd {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::size_t countFiles(const std::vector<ManifestEntry>& files) {
    std::size_t count = 0;
    for (const ManifestEntry& entry : files)
        if (entry.type == EntryType::File) ++count;
    return count;
}

}  // namespace

UpdateOutcome updateInstallation(const fs::path& root, const fs::path& stateFolder,
                                 const std::optional<ReleaseIdentity>& installed, const UpdateService& service,
                                 const UpdateHooks& hooks) {
    const TextProgress& report = hooks.progress;
    if (report) report("Checking for updates...");
    const json channel = checkChannel(service.url, stateFolder, 30000, report);
    const bool differs = !installed || channel.at("revision") != json(installed->revision);
    if (hooks.channelChecked) hooks.channelChecked(channel, differs);
    UpdateOutcome outcome;
    if (!differs) {
        outcome.release = *installed;
        return outcome;
    }

    const ReleaseManifest manifest = fetchManifest(service.url, channel, report);
    const json& header = manifest.header;
    const ObtainBlob single = [&](const PendingDownload& payload) { download(service.url, payload, report); };
    const ObtainPending batch = [&](const std::vector<PendingDownload>& downloads, const TextProgress& sink) {
        downloadBatch(service.url, downloads, sink);
    };
    outcome.files = countFiles(manifest.files);
    if (!installed) {
        // The install driver's own path, minimum system version and entry point checks
        // included.
        installFromManifest(root, stateFolder, manifest, single, report, service.cache, false, batch);
        trimCacheToGame(service.cache, root, manifest.files);
        outcome.result = UpdateOutcome::Result::Installed;
        outcome.release = readReleaseIdentity(root);
        return outcome;
    }
    compatibleOS(header.at("minimum_os").get<std::string>());

    const Plan changes = during(Activity::Preparing, [&] {
        return plan(root, manifest.files, report, readFileRecord(installedFilesRecord(stateFolder)));
    });
    outcome.downloadBytes = during(Activity::Preparing, [&] {
        return downloadSize(manifest.files, changes, stateFolder, service.cache, report);
    });
    outcome.filesKept = changes.reused.size();
    if (hooks.confirm && !hooks.confirm(header.at("version").get<std::string>(), outcome.downloadBytes)) {
        outcome.result = UpdateOutcome::Result::Declined;
        outcome.release = *installed;
        return outcome;
    }

    const fs::path staged = during(Activity::Preparing, [&] {
        return stage(root, manifest.files, changes, stateFolder, single, report, service.cache, batch);
    });
    if (report) report("Verifying application...");
    during(Activity::Preparing, [&] {
        verifyPlatform(staged, [&](const std::string&) {
            if (report) report("Verifying application...");
        });
    });
    const ReleaseIdentity fresh = readReleaseIdentity(staged);
    if (json(fresh.revision) != header.at("revision")) throw std::runtime_error("Installed release identity mismatch.");
    if (hooks.beforeSwitch) hooks.beforeSwitch(installed->revision, fresh.revision);
    if (report) report("Finishing installation...");
    // Kept before the switch: moved with the old tree, the player's files would end
    // with its backup when a later update removes it.
    outcome.kept = during(Activity::Switching, [&] { return keepPlayersEntries(root, manifest.files); });
    during(Activity::Switching, [&] { activate(root, staged, stateFolder, header, StepProgress{}); });
    trimCacheToGame(service.cache, root, manifest.files);
    outcome.result = UpdateOutcome::Result::Switched;
    outcome.release = fresh;
    return outcome;
}

}  // namespace bwd
