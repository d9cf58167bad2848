#include "app/check_files.hpp"

#include <bwd/settings.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <set>
#include <string_view>
#include <vector>

#include "app/game_cache.hpp"
#include "core/failure.hpp"
#include "core/lock.hpp"
#include "core/size_text.hpp"
#include "engine/plan.hpp"
#include "engine/repair.hpp"
#include "engine/stage.hpp"
#include "engine/verify_platform.hpp"
#include "fs/progress.hpp"
#include "net/download.hpp"
#include "net/download_cache.hpp"
#include "release/channel.hpp"
#include "release/manifest.hpp"
#include "ui/ui.hpp"

namespace bwd {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The entries inside the game that its release does not name: the player's, and
// left as they are; a few are named so that the player knows which.
std::string notPartOfTheGame(const std::vector<std::string>& unknown) {
    if (unknown.empty()) return {};
    std::string names;
    for (std::size_t i = 0; i < unknown.size() && i < 3; ++i) names += (i == 0 ? "" : ", ") + unknown[i];
    if (unknown.size() > 3) names += " and " + std::to_string(unknown.size() - 3) + " more";
    return "\n\nNot part of the game, left as they are: " + names + ".";
}

// True when `path` lies inside one of `folders` (paths below the game, "/"-separated).
bool insideOneOf(const std::string& path, const std::set<std::string>& folders) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        if (folders.count(path.substr(0, slash)) != 0) return true;
    }
    return false;
}

}  // namespace

std::size_t damagedCount(const std::vector<ManifestEntry>& files, const Damage& damage) {
    std::set<std::string> damaged;
    for (const std::size_t index : damage.entries) damaged.insert(files.at(index).path);
    for (const std::size_t index : damage.modes) damaged.insert(files.at(index).path);
    // A folder that is missing or is no folder takes everything the release puts in it
    // with it; the player sees one thing gone, not each file inside.
    std::set<std::string> folders;
    for (const std::size_t index : damage.entries) {
        if (files.at(index).type == EntryType::Directory) folders.insert(files.at(index).path);
    }
    std::size_t count = 0;
    for (const std::string& path : damaged) count += insideOneOf(path, folders) ? 0 : 1;
    return count;
}

std::string keptFilesSentence(const KeptFiles& kept) {
    if (kept.paths.empty()) return {};
    std::string names;
    for (std::size_t i = 0; i < kept.paths.size() && i < 3; ++i) names += (i == 0 ? "" : ", ") + kept.paths[i];
    if (kept.paths.size() > 3) names += " and " + std::to_string(kept.paths.size() - 3) + " more";
    return "\n\nYour own files that were in the game's folder are kept in \"" + kept.folder.filename().string() +
           "\" beside it: " + names + ".";
}

std::string repairQuestion(std::size_t files, std::uint64_t downloadBytes) {
    const std::string count = files == 1 ? "1 game file is" : std::to_string(files) + " game files are";
    const std::string download =
        downloadBytes == 0 ? "nothing to download" : sizeText(downloadBytes) + " to download";
    return count + " damaged or missing (" + download + ")." + (files == 1 ? " Repair it?" : " Repair them?");
}

std::optional<std::string> checkGameFiles(UI& ui, const fs::path& root, const fs::path& stateFolder, const std::string& revision,
                    bool writable) {
    const TextProgress report{[&ui](const std::string& text) { ui.progress(text); },
                              [&ui](const Progress& value) { ui.progress(value); }};
    report("Checking for updates...");
    const json channel = checkChannel(stateFolder, 30000, report);
    // Only the channel's manifest is at hand; a game that is not its release is
    // repaired by the update, which replaces every file that is not intact.
    if (channel.at("revision") != json(revision)) {
        ui.updateAvailable = true;
        ui.notice("A newer version of the game is available. Update the game: the update also replaces every "
                  "damaged or missing file.");
        return std::nullopt;
    }
    const ReleaseManifest manifest = fetchManifest(channel, report);
    const Plan intact = during(Activity::Preparing, [&] { return plan(root, manifest.files, report); });
    const Damage damage = during(Activity::Preparing, [&] { return findDamage(root, manifest.files, intact); });
    if (damage.intact()) return "All game files are intact." + notPartOfTheGame(damage.unknown);
    const std::size_t count = damagedCount(manifest.files, damage);
    if (!writable) {
        ui.notice(std::to_string(count) + (count == 1 ? " game file is" : " game files are") +
                  " damaged or missing. Repairing needs a writable folder: " + writableLocationHelp(false));
        return std::nullopt;
    }
    // What the download's progress will count against, as for an update.
    const std::uint64_t bytes = during(Activity::Repairing, [&] {
        return downloadSize(manifest.files, damage.plan, stateFolder, downloadCacheDirectory(), report);
    });
    if (!ui.ask(repairTitle, repairQuestion(count, bytes), "Repair", "Back")) return std::nullopt;

    const std::string base(settings::serviceUrl);
    const ObtainBlob single = [&](const PendingDownload& payload) {
        download(base, payload, report);
    };
    const ObtainPending pending = [&](const std::vector<PendingDownload>& downloads, const TextProgress& sink) {
        downloadBatch(base, downloads, sink);
    };
    const KeptFiles kept = during(Activity::Repairing, [&] {
        return repair(root, manifest.files, damage, manifest.header, stateFolder, single, report,
                      downloadCacheDirectory(), pending);
    });
    // The player's own files are out of the game by now, so the seal, which covers
    // the whole app, holds for a repaired one.
    report("Verifying application...");
    during(Activity::Repairing,
           [&] { verifyPlatform(root, [&](const std::string&) { report("Verifying application..."); }); });
    trimCacheToGame(downloadCacheDirectory(), root, manifest.files);
    ui.notice("The game files are repaired." + keptFilesSentence(kept));
    return std::nullopt;
}

}  // namespace bwd
