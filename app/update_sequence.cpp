/*
 * Takes an installation from a channel check to a switched release, or stops at a verified stage
 * kept for later. The update and the preparation start alike: the channel is checked, then a kept
 * release is matched against it. Without a usable one, the manifest is fetched, a plan is made
 * against the installed files, and the stage is built and verified before the installed game is
 * touched. Failures travel as exceptions, so a step runs only if those before it returned. The
 * outcome is filled in along the way, and the optional hooks let the caller watch, refuse or
 * replace the transfer.
 */
#include "app/update_sequence.hpp"

#include <cstdio>
#include <stdexcept>
#include <utility>
#include <vector>

#include "app/game_cache.hpp"
#include "core/failure.hpp"
#include "engine/activate.hpp"
#include "engine/contents.hpp"
#include "engine/kept_files.hpp"
#include "engine/plan.hpp"
#include "engine/ready_stage.hpp"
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

// Entries of other types are skipped, so the count can be smaller than the manifest's list.
std::size_t countFiles(const std::vector<ManifestEntry>& files) {
    std::size_t count = 0;
    for (const ManifestEntry& entry : files)
        if (entry.type == EntryType::File) ++count;
    return count;
}

// The channel, checked, and whether it names a release other than the installed one.
std::pair<json, bool> checkedChannel(const fs::path& stateFolder, const std::optional<ReleaseIdentity>& installed,
                                     const UpdateService& service, const UpdateHooks& hooks) {
    if (hooks.progress) hooks.progress("Checking for updates...");
    json channel = checkChannel(service.url, stateFolder, 30000, hooks.progress);
    // With nothing installed the first test already decides, so the empty optional is never read.
    // Comparing as json means a channel revision that is not a string counts as different instead
    // of throwing; a missing one still throws.
    const bool differs = !installed || channel.at("revision") != json(installed->revision);
    if (hooks.channelChecked) hooks.channelChecked(channel, differs);
    return {std::move(channel), differs};
}

// The ready release of root when it is the channel's release built beside the
// installed one; any other ready release goes, because it can never be switched in.
std::optional<ReadyRelease> readyForChannel(const fs::path& root, const fs::path& stateFolder,
                                            const std::optional<ReleaseIdentity>& installed, const json& channel) {
    std::optional<ReadyRelease> ready = readyRelease(root, stateFolder);
    if (!ready) return std::nullopt;
    // A release prepared from A to B fits only while A is installed and the channel names B. If
    // the game has since moved to C, or the channel to D, it no longer matches. The manifest value
    // is compared too, so B published again with another manifest is also prepared anew.
    if (installed && ready->from == installed->revision && json(ready->release.revision) == channel.at("revision") &&
        json(ready->manifest) == channel.at("manifest"))
        return ready;
    std::fprintf(stderr, "Ready version %s discarded: it is no longer the update for this game.\n",
                 ready->version.c_str());
    discardReady(root, stateFolder);
    return std::nullopt;
}

struct Obtainers {
    ObtainBlob single;
    ObtainPending batch;
};

// Each hook is replaced on its own, so a caller may supply one way of transfer and keep the
// service for the other. The lambdas hold copies of the url, and so do not depend on the lifetime
// of `service`.
Obtainers obtainers(const UpdateService& service, const UpdateHooks& hooks) {
    const TextProgress& report = hooks.progress;
    Obtainers obtain{hooks.obtainBlob, hooks.obtainPending};
    if (!obtain.single)
        obtain.single = [url = service.url, report](const PendingDownload& payload) { download(url, payload, report); };
    if (!obtain.batch)
        obtain.batch = [url = service.url](const std::vector<PendingDownload>& downloads, const TextProgress& sink) {
            downloadBatch(url, downloads, sink);
        };
    return obtain;
}

// The stage of the manifest's release, with its seal and identity checked.
fs::path verifiedStage(const fs::path& root, const fs::path& stateFolder, const ReleaseManifest& manifest,
                       const Plan& changes, const UpdateService& service, const UpdateHooks& hooks) {
    const TextProgress& report = hooks.progress;
    const Obtainers obtain = obtainers(service, hooks);
    const fs::path staged = during(Activity::Preparing, [&] {
        return stage(root, manifest.files, changes, stateFolder, obtain.single, report, service.cache, obtain.batch);
    });
    if (report) report("Verifying application...");
    during(Activity::Preparing, [&] {
        // The callback drops its argument: the status text stays the same through the whole
        // verification.
        verifyPlatform(staged, [&](const std::string&) {
            if (report) report("Verifying application...");
        });
    });
    // The identity is read from the staged files themselves, not taken from the manifest. A
    // mismatch throws here, before either caller can switch the stage in or keep it as ready.
    const ReleaseIdentity fresh = readReleaseIdentity(staged);
    if (json(fresh.revision) != manifest.header.at("revision"))
        throw std::runtime_error("Installed release identity mismatch.");
    return staged;
}

// From a verified stage to the switched game.
void switchIn(const fs::path& root, const fs::path& stateFolder, const ReleaseIdentity& installed,
              const ReleaseManifest& manifest, const fs::path& staged, const UpdateService& service,
              const UpdateHooks& hooks, UpdateOutcome& outcome) {
    const TextProgress& report = hooks.progress;
    // Read before the switch because `beforeSwitch` needs the new revision; the same value is
    // reported as the outcome's release.
    const ReleaseIdentity fresh = readReleaseIdentity(staged);
    if (hooks.beforeSwitch) hooks.beforeSwitch(installed.revision, fresh.revision);
    if (report) report("Finishing installation...");
    // Kept before the switch: moved with the old tree, the player's files would end
    // with its backup when a later update removes it.
    outcome.kept = during(Activity::Switching, [&] { return keepPlayersEntries(root, manifest.files); });
    during(Activity::Switching, [&] { activate(root, staged, stateFolder, manifest.header, StepProgress{}); });
    // Reached only when the switch has returned, so after a failed one the downloaded contents are
    // still cached for the next attempt.
    trimCacheToGame(service.cache, root, manifest.files);
    outcome.result = UpdateOutcome::Result::Switched;
    outcome.release = fresh;
}

}  // namespace

UpdateOutcome updateInstallation(const fs::path& root, const fs::path& stateFolder,
                                 const std::optional<ReleaseIdentity>& installed, const UpdateService& service,
                                 const UpdateHooks& hooks) {
    const TextProgress& report = hooks.progress;
    const auto [channel, differs] = checkedChannel(stateFolder, installed, service, hooks);
    UpdateOutcome outcome;
    if (!differs) {
        // `differs` is false only when `installed` holds a value, so it can be dereferenced.
        outcome.release = *installed;
        // Called for its side effect, the result is ignored. If B was prepared from A and the game
        // is already at B, the kept release still says it came from A, and is discarded.
        readyForChannel(root, stateFolder, installed, channel);
        return outcome;
    }
    const std::optional<ReadyRelease> ready = readyForChannel(root, stateFolder, installed, channel);

    const ReleaseManifest manifest = fetchManifest(service.url, channel, report);
    const json& header = manifest.header;
    outcome.files = countFiles(manifest.files);
    // A first installation asks nothing and has no old tree to carry over from: neither `confirm`
    // nor `beforeSwitch` runs, and `downloadBytes` and `filesKept` stay 0.
    if (!installed) {
        // The install driver's own path, minimum system version and entry point checks
        // included.
        const Obtainers obtain = obtainers(service, hooks);
        installFromManifest(root, stateFolder, manifest, obtain.single, report, service.cache, false, obtain.batch);
        trimCacheToGame(service.cache, root, manifest.files);
        outcome.result = UpdateOutcome::Result::Installed;
        outcome.release = readReleaseIdentity(root);
        return outcome;
    }
    compatibleOS(header.at("minimum_os").get<std::string>());

    // The tree is checked again only when a matching release waits; the time since it was prepared
    // is unbounded, and its files may have changed.
    if (ready && during(Activity::Preparing, [&] { return readyIntact(root, stateFolder, manifest.files); })) {
        // Everything was downloaded, placed and verified while the game ran; the
        // check above proved the tree is still the one verified.
        const std::string version = header.at("version").get<std::string>();
        // Without `confirmReady` the ordinary question is asked with 0 bytes; with neither hook
        // the answer is yes.
        const bool accepted = hooks.confirmReady ? hooks.confirmReady(version) : !hooks.confirm || hooks.confirm(version, 0);
        if (!accepted) {
            outcome.result = UpdateOutcome::Result::Declined;
            outcome.release = *installed;
            return outcome;
        }
        // Taken only after the yes, so a refusal leaves the release waiting for the next session.
        const fs::path staged = during(Activity::Switching, [&] { return takeReady(root, stateFolder); });
        switchIn(root, stateFolder, *installed, manifest, staged, service, hooks, outcome);
        outcome.ready = true;
        return outcome;
    }
    // It matched the channel but its tree did not pass the check: it is dropped and the full
    // update below takes over, with its own question.
    if (ready) discardReady(root, stateFolder);

    const Plan changes = during(Activity::Preparing, [&] {
        return plan(root, manifest.files, report, readFileRecord(installedFilesRecord(stateFolder)));
    });
    outcome.downloadBytes = during(Activity::Preparing, [&] {
        return downloadSize(manifest.files, changes, stateFolder, service.cache, report);
    });
    outcome.filesKept = changes.reused.size();
    // The sizes are set before the question, so a declined outcome still reports them.
    if (hooks.confirm && !hooks.confirm(header.at("version").get<std::string>(), outcome.downloadBytes)) {
        outcome.result = UpdateOutcome::Result::Declined;
        outcome.release = *installed;
        return outcome;
    }
    const fs::path staged = verifiedStage(root, stateFolder, manifest, changes, service, hooks);
    switchIn(root, stateFolder, *installed, manifest, staged, service, hooks, outcome);
    return outcome;
}

bool prepareInstallation(const fs::path& root, const fs::path& stateFolder, const ReleaseIdentity& installed,
                         const UpdateService& service, const UpdateHooks& hooks) {
    const auto [channel, differs] = checkedChannel(stateFolder, installed, service, hooks);
    // Runs before the `differs` test so that an outdated kept release is removed even when the
    // game is current.
    const std::optional<ReadyRelease> ready = readyForChannel(root, stateFolder, installed, channel);
    if (!differs) return false;
    // The kept tree is not checked here; `updateInstallation` does that before it offers the
    // release.
    if (ready) return true;
    const ReleaseManifest manifest = fetchManifest(service.url, channel, hooks.progress);
    compatibleOS(manifest.header.at("minimum_os").get<std::string>());
    const Plan changes = during(Activity::Preparing, [&] {
        return plan(root, manifest.files, hooks.progress, readFileRecord(installedFilesRecord(stateFolder)));
    });
    const fs::path staged = verifiedStage(root, stateFolder, manifest, changes, service, hooks);
    // The channel's manifest value and the installed revision are stored along with the stage:
    // `readyForChannel` compares both later to decide whether it still fits.
    keepReady(root, stateFolder, staged, manifest.files, manifest.header, channel.at("manifest").get<std::string>(),
              installed.revision);
    return true;
}

}  // namespace bwd
