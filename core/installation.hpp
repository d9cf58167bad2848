#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace bwd {

// Where the bootstrap record of an app lies.
std::filesystem::path bootstrapMetadata(const std::filesystem::path& app);
// The app is a downloaded launcher that does not contain the game yet.
bool isBootstrap(const std::filesystem::path& app);

// What a parsed release identity says of its build: a release build ("schema" 1, a
// valid "revision", "engine_profile" absent or "release"), a build of another kind,
// or a document without a "schema" or a textual "revision" to tell by.
enum class ReleaseIdentityVerdict { ReleaseBuild, OtherBuild, Incomplete };
ReleaseIdentityVerdict judgeReleaseIdentity(const nlohmann::json& identity);

// A folder (not a link) with a regular release identity and a regular game executable.
bool isAcceptedInstallation(const std::filesystem::path& root);
// The folder's release identity is a regular file that names a release build
// ("schema" 1, a valid "revision", "engine_profile" absent or "release").
bool hasReleaseIdentity(const std::filesystem::path& root);
// An accepted installation whose release identity names a release build.
bool isReleaseBuild(const std::filesystem::path& root);
// An installed game, whole or damaged: a folder (not a link) whose release identity
// names a release build, and which holds its game executable or whose installed
// record (in its state folder) names the same revision. A game that lost its
// executable is still that game, to be checked and repaired, never a place for a
// second installation.
bool isInstalledGame(const std::filesystem::path& root);
// The folder the helper may work on: a release identity of any kind, a bootstrap
// app, or an interrupted update in its state folder.
bool isUpdatable(const std::filesystem::path& root);

// The members of a release identity the system reads.
struct ReleaseIdentity {
    std::string revision;
    std::string version;
};
// Reads root's release identity; the JSON reader's errors propagate, and a missing
// "version" fails as the reader reports it.
ReleaseIdentity readReleaseIdentity(const std::filesystem::path& root);

// The installation path the launcher settings remember: the "installation" text of
// a "launcher.json" that is a regular file (not a link), whatever is there now;
// anything unreadable counts as absent.
std::optional<std::filesystem::path> rememberedPath();
// The remembered path, when it is still an accepted installation at an absolute
// path; anything else counts as absent.
std::optional<std::filesystem::path> rememberedInstallation();
// Records root as the launcher's installation.
void rememberInstallation(const std::filesystem::path& root);

}  // namespace bwd
