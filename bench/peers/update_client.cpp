// A headless client of the update service for the peer benchmark (bench/peers/run):
// it brings the game app at ROOT to the channel's current release, or installs it
// there when ROOT does not exist, and prints one line saying what it did.
//
//   bwd-update-client SERVICE_URL ROOT STATE_FOLDER CACHE_FOLDER
//
// It goes through the same library calls as the launcher's update session (channel,
// manifest, plan, staging with batched downloads, the seal check, the switch) and
// nothing else, so that it measures whatever those calls do today: a change of the
// content format reaches it without a change here. It has no window and asks
// nothing.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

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

namespace {
namespace fs = std::filesystem;
using namespace bwd;

std::size_t countFiles(const std::vector<ManifestEntry>& files) {
    std::size_t count = 0;
    for (const ManifestEntry& entry : files)
        if (entry.type == EntryType::File) ++count;
    return count;
}

int update(const std::string& service, const fs::path& root, const fs::path& stateFolder, const fs::path& cache) {
    fs::create_directories(stateFolder);
    fs::create_directories(cache);
    const Lock updateLock(stateFolder / "update.lock");
    // A run that was stopped halfway leaves a journal; the next one finishes or undoes
    // that switch first, as the launcher does.
    recover(root, stateFolder);

    const bool present = fs::exists(fs::symlink_status(root));
    const std::string from = present ? readReleaseIdentity(root).version : "";
    const TextProgress quiet;
    const nlohmann::json channel = checkChannel(service, stateFolder, 30000, quiet);
    if (present && channel.at("revision") == readReleaseIdentity(root).revision) {
        std::printf("%s is up to date at %s\n", root.c_str(), from.c_str());
        return 0;
    }

    const ReleaseManifest manifest = fetchManifest(service, channel, quiet);
    const Plan changes = plan(root, manifest.files, quiet);
    const std::uint64_t downloading = downloadSize(manifest.files, changes, cache);
    const ObtainBlob single = [&](const PendingDownload& payload) { download(service, payload, quiet); };
    const ObtainPending batch = [&](const std::vector<PendingDownload>& pending, const TextProgress& sink) {
        downloadBatch(service, pending, sink);
    };
    const fs::path staged = stage(root, manifest.files, changes, stateFolder, single, quiet, cache, batch);
    // The launcher refuses an app that differs from its seal, and pays for that
    // check on every update; so does this client, or its figures would flatter it.
    verifyPlatform(staged);
    const ReleaseIdentity fresh = readReleaseIdentity(staged);
    if (nlohmann::json(fresh.revision) != manifest.header.at("revision"))
        throw std::runtime_error("Installed release identity mismatch.");
    if (present) activate(root, staged, stateFolder, manifest.header);
    else installNew(root, staged, stateFolder, manifest.header);

    std::printf("%s %s %s%s: %zu of %zu files kept, %llu bytes downloaded\n", present ? "updated" : "installed",
                root.c_str(), present ? ("from " + from + " to ").c_str() : "", fresh.version.c_str(),
                changes.reused.size(), countFiles(manifest.files), static_cast<unsigned long long>(downloading));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: bwd-update-client SERVICE_URL ROOT STATE_FOLDER CACHE_FOLDER\n");
        return 2;
    }
    try {
        return update(argv[1], fs::absolute(argv[2]), fs::absolute(argv[3]), fs::absolute(argv[4]));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bwd-update-client: %s\n", error.what());
        return 1;
    }
}
