#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace bwd {

// Identifies a running launcher, updater or cached helper app to the system.
inline constexpr std::string_view updaterBundleIdentifier = "dov.avozidiruza.roveruv";
// The cached helper app's name inside its "helper-" + identity folder.
inline constexpr std::string_view helperAppName = "Brinewood Remastered Launcher.app";
// The bundle record of a launcher app, relative to the app.
inline constexpr std::string_view bundleRecordPath = "Contents/Resources/bundle.json";
// The updater executable, relative to an app.
inline constexpr std::string_view updaterPath = "Contents/MacOS/bwd-updater";
inline constexpr std::string_view readyMarkerPrefix = "ready-";

// The user updater folder + "Helpers".
std::filesystem::path helpersDirectory();

// The identity of the cached helper for a launcher: SHA-256 (hex) of the hex SHA-256
// of the executable followed by the hex SHA-256 of the app's bundle record. A new
// build or a different bundle record gets a new helper.
std::string helperIdentity(const std::filesystem::path& executable, const std::filesystem::path& app);

// helpers + "helper-" + identity + the helper app name. Throws "Invalid cached
// updater identity." for anything but 64 lowercase hex characters, and "Unsafe
// cached updater folder." when the helper folder is a symbolic link.
std::filesystem::path cachedHelperPath(const std::filesystem::path& helpers, std::string_view identity);

// "helper-copy-" + microseconds since the epoch: where a helper copy is built.
std::string helperCopyName();

// "ready-" + 24 random lowercase hex characters.
std::string readyMarkerName();

// The app of another running instance working on root (an exact match of root beats
// any other running updater), brought to the front; empty when there is none.
std::filesystem::path runningInstance(const std::filesystem::path& root);

// Brings another running instance for root to the front; false when none was found.
bool activateRunningInstance(const std::filesystem::path& root);

}  // namespace bwd
