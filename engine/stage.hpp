#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/plan.hpp"
#include "fs/hash.hpp"
#include "net/download.hpp"
#include "release/manifest.hpp"

namespace bwd {

// Fetches one payload to its path in the download cache.
using ObtainBlob = std::function<void(const PendingDownload&)>;
// Fetches all pending blobs at once.
using ObtainPending = std::function<void(const std::vector<PendingDownload>&, const TextProgress&)>;

// stateFolder/"stage.app" for a root ending in ".app", else stateFolder/"stage".
std::filesystem::path stageFolder(const std::filesystem::path& root, const std::filesystem::path& stateFolder);

// Builds the tree of a validated manifest's entries in the stage folder from the
// files the plan found intact at root and from the download cache (cacheFolder, or
// stateFolder/"cache" when empty), which is first filled with every missing
// content. Writes nothing outside the stage folder and the cache. Ends with the
// whole tree verified and every staged byte durable. Returns the stage folder.
std::filesystem::path stage(const std::filesystem::path& root, const std::vector<ManifestEntry>& files,
                            const Plan& plan, const std::filesystem::path& stateFolder, const ObtainBlob& obtainBlob,
                            const TextProgress& progress, const std::filesystem::path& cacheFolder = {},
                            const ObtainPending& obtainPending = {});

// Bytes that staging will download for these entries, as they travel (compressed
// where the service stores them so): each distinct payload of the files the plan did
// not find intact at root that `cacheFolder` does not hold complete under its final
// name (a name only a verified download gets). Chunks that the installed files
// still hold are counted too: finding them means reading those files, which this
// estimate does not. A partial download
// counts whole: the download's progress counts its bytes as done from the start,
// against this same total.
std::uint64_t downloadSize(const std::vector<ManifestEntry>& files, const Plan& plan,
                           const std::filesystem::path& cacheFolder);

// Removes a tree that may hold read-only folders (a release may ship them, and the
// folder's owner still cannot delete inside one). Links are removed, never followed.
void removeTree(const std::filesystem::path& folder);

}  // namespace bwd
