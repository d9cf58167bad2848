#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace bwd {

inline constexpr std::string_view platform = "macos";
inline constexpr std::string_view architecture = "arm64";
// The game executable, relative to an installation root.
inline constexpr std::string_view launcher = "Contents/MacOS/BWDGame";
// The release identity, relative to an installation root.
inline constexpr std::string_view releasePath = "Contents/Resources/release.json";

// HOME + "Library/Application Support/Brinewood Test Builds".
std::filesystem::path homeDirectory();
// The support folder + "Updater": helpers, locks and downloads.
std::filesystem::path userUpdaterDirectory();
// The folder beside root that holds its update state; depends on root's text only.
std::filesystem::path stateDirectory(const std::filesystem::path& root);
// The support folder + "Versions" + revision.
std::filesystem::path releaseDirectory(std::string_view revision);
// Canonical path of the running executable.
std::filesystem::path executable();
// The app folder that contains the running executable.
std::filesystem::path ownInstallation();
// The whole file as bytes.
std::string read(const std::filesystem::path& file);

}  // namespace bwd
