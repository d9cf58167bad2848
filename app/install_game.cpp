#include "app/install_game.hpp"

#include <bwd/settings.hpp>
#include <cstdio>
#include <optional>
#include <set>
#include <stdexcept>

#include "app/game_cache.hpp"
#include "core/failure.hpp"
#include "core/installation.hpp"
#include "core/locations.hpp"
#include "core/size_text.hpp"
#include "core/lock.hpp"
#include "engine/leftovers.hpp"
#include "engine/plan.hpp"
#include "engine/recover.hpp"
#include "engine/verify_platform.hpp"
#include "fs/paths.hpp"
#include "install/catalog.hpp"
#include "install/installation.hpp"
#include "net/download.hpp"
#include "net/download_cache.hpp"
#include "net/transfer.hpp"
#include "release/channel.hpp"
#include "release/manifest.hpp"
#include "ui/ui.hpp"

namespace bwd {

namespace fs = std::filesystem;

namespace {

// The game at target is this installation already: its record and its release
// identity name the same revision.
std::optional<bool> alreadyInstalled(const fs::path& target, const fs::path& stateFolder) {
    const fs::path record = installedRecordFile(stateFolder);
    if (!present(target) || !fs::is_regular_file(record) ||
        !fs::is_regular_file(target / releasePath))
        return std::nullopt;
    const auto installed = nlohmann::json::parse(read(record));
    const auto identity = nlohmann::json::parse(read(target / releasePath));
    return installed.at("revision") == identity.at("revision");
}

// Bytes of every distinct content a manifest lists.
std::uint64_t fullSize(const ReleaseManifest& manifest) {
    std::set<std::string_view> seen;
    std::uint64_t total = 0;
    for (const ManifestEntry& entry : manifest.files) {
        if (entry.type == EntryType::File && seen.insert(entry.sha256).second) total = addBytes(total, entry.bytes);
    }
    return total;
}

// After a cancelled or failed installation: the switch is finished or undone, and
// the stage goes at once; the player's disk does not wait for the next start.
void abandonAttempt(const fs::path& target, const fs::path& stateFolder) {
    try {
        recover(target, stateFolder);
        removeStages(stateFolder);
    } catch (const std::exception& error) {
        // The failure that ended the installation is the one the player sees; the
        // next start recovers and removes what is left.
        std::fprintf(stderr, "%s\n", error.what());
    }
}

// The offer of an installation: false when the player turned it down.
bool offerInstallation(UI& ui, const std::string& version, const std::string& details) {
    return ui.ask("Install Brinewood Remastered", "Install version " + version + "?\n\n" + details, "Install", "Back");
}

// Installs the release the update channel names, from its manifest's contents.
bool installFromChannel(const fs::path& target, const fs::path& stateFolder, const nlohmann::json& channel, UI& ui,
                        bool replaceBootstrap, const TextProgress& progress) {
    const ReleaseManifest manifest = fetchManifest(channel, progress);
    const auto version = manifest.header.at("version").get<std::string>();
    if (!offerInstallation(ui, version,
                           "Full game: " + sizeText(fullSize(manifest)) +
                               " (cached downloads reused)\n\nLocation: " + target.string() +
                               "\n\nThe latest available release will be installed, ready to play."))
        return false;
    const std::string service(settings::serviceUrl);
    const ObtainBlob single = [&](const PendingDownload& payload) { download(service, payload, progress); };
    const ObtainPending batch = [&](const std::vector<PendingDownload>& pending, const TextProgress& sink) {
        downloadBatch(service, pending, sink);
    };
    installFromManifest(target, stateFolder, manifest, single, progress, downloadCacheDirectory(), replaceBootstrap,
                        batch);
    trimCacheToGame(downloadCacheDirectory(), target, manifest.files);
    ui.installedVersion = version;
    return true;
}

// Installs the catalog's verified full installer, while no update release is published.
bool installFromCatalog(const fs::path& target, const fs::path& stateFolder, UI& ui, bool replaceBootstrap,
                        const TextProgress& progress) {
    const nlohmann::json release = bootstrapRelease();
    const auto version = release.at("version").get<std::string>();
    const auto bytes = release.at("bytes").get<std::uint64_t>();
    const std::string url = resolveDownload(release.at("url").get<std::string>(),
                                            release.at("archive_url").get<std::string>(), bytes, progress);
    if (!offerInstallation(ui, version,
                           "No update release is published for this platform yet.\nThis verified full installer is "
                           "available.\n\nGame package: " +
                               sizeText(bytes) + " (cached downloads reused)\n\nLocation: " + target.string()))
        return false;
    installFromArchive(target, stateFolder, release, url, progress, downloadCacheDirectory(), replaceBootstrap);
    // The image holds the whole game again, and nothing in the cache is the game's
    // own file: it all goes.
    trimDownloadCache(downloadCacheDirectory(), {});
    ui.installedVersion = version;
    return true;
}

// The installation proper, under the state folder's update lock.
bool installSteps(const fs::path& target, const fs::path& stateFolder, UI& ui, bool replaceBootstrap) {
    if (const auto same = alreadyInstalled(target, stateFolder)) {
        if (!*same) throw std::runtime_error("The destination contains a different installation.");
        verifyPlatform(target);
        return true;
    }
    const bool usable = replaceBootstrap ? isBootstrap(target) : !present(target);
    if (!usable)
        throw std::runtime_error(
            "That game folder already exists. Open its remaster launcher, or choose another installation folder.");

    const TextProgress progress{[&ui](const std::string& text) { ui.progress(text); },
                                [&ui](const Progress& value) { ui.progress(value); }};
    progress("Checking latest game...");
    std::optional<nlohmann::json> channel;
    try {
        channel = checkChannel(stateFolder, 30000, progress);
    } catch (const NoPublishedUpdate&) {
        // Nothing published yet: the catalog's verified installer is the source.
    }
    if (channel) return installFromChannel(target, stateFolder, *channel, ui, replaceBootstrap, progress);
    return installFromCatalog(target, stateFolder, ui, replaceBootstrap, progress);
}

}  // namespace

bool installGame(const fs::path& target, UI& ui, bool replaceBootstrap) {
    if (!writableDirectory(target.parent_path())) throw ProtectedLocation(writableLocationHelp(true));
    const fs::path stateFolder = stateDirectory(target);
    if (fs::is_symlink(fs::symlink_status(stateFolder))) throw std::runtime_error("Unsafe installation state folder.");
    std::error_code error;
    fs::create_directories(stateFolder, error);
    if (error || !fs::is_directory(stateFolder))
        throw std::runtime_error("Move this launcher to a writable folder, then choose Download and Install again.");
    const Lock updateLock(stateFolder / "update.lock");
    recover(target, stateFolder);
    try {
        return installSteps(target, stateFolder, ui, replaceBootstrap);
    } catch (...) {
        abandonAttempt(target, stateFolder);
        rethrowForPlayer(Activity::Installing);
    }
}

}  // namespace bwd
