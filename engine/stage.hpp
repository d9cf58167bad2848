#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/contents.hpp"
#include "engine/plan.hpp"
#include "fs/hash.hpp"
#include "net/download.hpp"
#include "release/manifest.hpp"

namespace bwd {

// stateFolder/"stage.app" for a root ending in ".app", else stateFolder/"stage".
std::filesystem::path stageFolder(const std::filesystem::path& root, const std::filesystem::path& stateFolder);

// Builds the tree of a validated manifest's entries in the stage folder from the
// files the plan found intact at root and from the download cache (cacheFolder, or
// stateFolder/"cache" when empty), which is first filled with every missing
// content. Writes nothing outside the stage folder and the cache. Ends with the
// whole tree verified and every staged byte durable. When a source changed under
// the plan, plans once more and starts over; a second change fails with
// `installationChanged`. Returns the stage folder.
std::filesystem::path stage(const std::filesystem::path& root, const std::vector<ManifestEntry>& files,
                            const Plan& plan, const std::filesystem::path& stateFolder, const ObtainBlob& obtainBlob,
                            const TextProgress& progress, const std::filesystem::path& cacheFolder = {},
                            const ObtainPending& obtainPending = {});

// Removes a tree that may hold read-only folders (a release may ship them, and the
// folder's owner still cannot delete inside one). Links are removed, never followed.
void removeTree(const std::filesystem::path& folder);

}  // namespace bwd
