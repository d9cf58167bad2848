#pragma once

// A full installation of the game at a new path, or in place of a downloaded
// launcher app, from the verified installer image or from a published release.
// Nothing changes at the target before the final, journalled switch.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/stage.hpp"
#include "fs/hash.hpp"
#include "release/manifest.hpp"

namespace bwd {

// From the catalog entry `release` and the installer's resolved address `url`:
// the image comes from the download cache (cacheFolder, or stateFolder/"cache"
// when empty, in which case it is removed after a successful installation) or is
// downloaded there, then unpacked, checked and switched in.
void installFromArchive(const std::filesystem::path& target, const std::filesystem::path& stateFolder,
                        const nlohmann::json& release, const std::string& url, const TextProgress& onStatus,
                        std::filesystem::path cacheFolder, bool replaceBootstrap);

// From a fetched release manifest (read by `readManifest`, which validated it),
// file by file through the update staging.
void installFromManifest(const std::filesystem::path& target, const std::filesystem::path& stateFolder,
                         const ReleaseManifest& manifest, const ObtainBlob& obtainBlob, const TextProgress& onStatus,
                         std::filesystem::path cacheFolder, bool replaceBootstrap, const ObtainPending& obtainPending);

}  // namespace bwd
