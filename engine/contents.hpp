#pragma once

// The first half of placing a release's files, shared by staging and repair: which
// payloads the files that the plan could not keep need, which of them the download
// cache, an older cache or the installed files already hold, the free-space check,
// and obtaining the rest. Whatever asks the player about a download size asks
// `neededContents` too, so the figure shown is the figure fetched.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/plan.hpp"
#include "fs/hash.hpp"
#include "net/download.hpp"
#include "release/manifest.hpp"

namespace bwd {

class Lock;

// Fetches one payload to its path in the download cache.
using ObtainBlob = std::function<void(const PendingDownload&)>;
// Fetches all pending blobs at once.
using ObtainPending = std::function<void(const std::vector<PendingDownload>&, const TextProgress&)>;

// A file the plan relied on (an installed file kept or cut into chunks, or a
// verified payload of the cache) no longer holds what it held: the plan is stale.
// Staging and repair plan again once when they meet it; it never reaches a player.
class SourceChanged : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the player reads when the game's files keep changing while an update or a
// repair places them.
inline constexpr const char* installationChanged =
    "The game's files changed while they were being prepared. Close the game and try again.";

// The download cache in use: refused when a link, created when missing, and locked
// against other launchers for as long as the owner lives.
struct CacheInUse {
    std::filesystem::path folder;
    std::shared_ptr<Lock> lock;
};
// cacheFolder, or stateFolder/"cache" when it is empty.
CacheInUse useCache(const std::filesystem::path& stateFolder, const std::filesystem::path& cacheFolder);

// The payloads of one placing run. Digests are views of nothing: each item owns them.
struct Contents {
    // To download, in manifest order.
    std::vector<PendingDownload> pending;
    // Compressed payloads whose blob lies complete and verified in the cache (left by
    // a decode that was cut short): decoded, not downloaded again.
    std::vector<PendingDownload> decodable;
    // Room the cache still needs for them (partial downloads counted as done).
    std::uint64_t roomBytes = 0;
    // Bytes that travel, each pending payload whole: the figure the player is asked
    // about, which the download's progress counts against.
    std::uint64_t wireBytes = 0;
};

// The payloads the file entries that the plan does not keep need, each once, in
// manifest order. A payload is present when the cache holds it verified, when the
// plan found it as a chunk of an installed file, or when the state folder's older
// cache gives it; it is decodable when its compressed blob lies complete in the
// cache; everything else is pending. Hashes what it finds; needs the cache locked.
Contents neededContents(const std::vector<ManifestEntry>& files, const Plan& plan,
                        const std::filesystem::path& stateFolder, const std::filesystem::path& cache,
                        const TextProgress& progress);

// Fetches what is pending (in one batch when obtainPending is set, whose own digest
// check is trusted, else one by one with obtainBlob, whose payloads are hashed
// again), and decodes what is decodable. Afterwards the cache holds every payload that `contents` counted.
void obtainContents(const Contents& contents, const ObtainBlob& obtainBlob, const ObtainPending& obtainPending,
                    const TextProgress& progress);

// The bytes a placing run with this plan downloads: `neededContents`' own figure,
// under the cache's lock.
std::uint64_t downloadSize(const std::vector<ManifestEntry>& files, const Plan& plan,
                           const std::filesystem::path& stateFolder, const std::filesystem::path& cacheFolder,
                           const TextProgress& progress = {});

}  // namespace bwd
