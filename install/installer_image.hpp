#pragma once

// The verified full-game installer image: opened read-only, the game app copied out
// of it into a staging folder within strict limits, and checked to be exactly the
// release the catalog describes.

#include <filesystem>
#include <nlohmann/json.hpp>

#include "fs/hash.hpp"

namespace bwd {

// Most entries below the app root an installer may hold.
inline constexpr std::uint64_t maxInstallerEntries = 500000;

// One opened installer image, readable at workFolder/"installer-mount" for the life
// of the object. A mount left by an interrupted run is released first.
class MountedInstaller {
public:
    // `release` is the catalog entry: the image is opened within its limits
    // ("archive_root", "max_installed_bytes").
    MountedInstaller(const std::filesystem::path& image, const std::filesystem::path& workFolder,
                     const nlohmann::json& release, const TextProgress& onStatus = {});
    ~MountedInstaller();
    MountedInstaller(const MountedInstaller&) = delete;
    MountedInstaller& operator=(const MountedInstaller&) = delete;

    const std::filesystem::path& mountPoint() const { return mountPoint_; }

private:
    std::filesystem::path mountPoint_;
    bool mounted_ = false;
};

// An empty staging folder for the installer's app in workFolder.
std::filesystem::path installerStage(const std::filesystem::path& workFolder);

// Copies the app named by release "archive_root" out of the image into a fresh
// staging folder and returns that folder. The image is released on every path.
std::filesystem::path extractInstaller(const std::filesystem::path& image, const std::filesystem::path& workFolder,
                                       const nlohmann::json& release, const TextProgress& onStatus);

// Throws unless the app's release identity is the release build of release
// "version" and "revision", and its signature holds. The signature check reads the
// whole app: onStatus hears "Verifying installation..." now and then, and ends the
// check by throwing.
void verifyInstallerIdentity(const std::filesystem::path& app, const nlohmann::json& release,
                             const TextProgress& onStatus = {});

}  // namespace bwd
