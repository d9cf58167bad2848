#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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
// The documents of a state folder: the transaction journal, present only while a
// switch is in progress, and the installed record, which says what is installed.
std::filesystem::path journalFile(const std::filesystem::path& stateFolder);
std::filesystem::path installedRecordFile(const std::filesystem::path& stateFolder);
// The installed record, or nullopt when none was written yet. The JSON reader's
// errors propagate for a damaged one.
std::optional<nlohmann::json> readInstalledRecord(const std::filesystem::path& stateFolder);
// The support folder + "Versions" + revision.
std::filesystem::path releaseDirectory(std::string_view revision);
// Canonical path of the running executable.
std::filesystem::path executable();
// The app folder that contains the running executable.
std::filesystem::path ownInstallation();
// The whole file as bytes.
std::string read(const std::filesystem::path& file);

}  // namespace bwd
