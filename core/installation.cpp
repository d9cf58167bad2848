#include "core/installation.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <system_error>

#include "core/locations.hpp"
#include "fs/atomic.hpp"
#include "fs/hash.hpp"
#include "fs/paths.hpp"

namespace bwd {
namespace fs = std::filesystem;
using nlohmann::json;

ReleaseIdentityVerdict judgeReleaseIdentity(const json& identity) {
    if (!identity.is_object()) return ReleaseIdentityVerdict::Incomplete;
    const auto schema = identity.find("schema");
    const auto revision = identity.find("revision");
    if (schema == identity.end() || revision == identity.end() || !revision->is_string())
        return ReleaseIdentityVerdict::Incomplete;
    if (!schema->is_number() || *schema != 1 || !isLowerHex(revision->get_ref<const std::string&>(), 40))
        return ReleaseIdentityVerdict::OtherBuild;
    const auto profile = identity.find("engine_profile");
    const bool releaseProfile = profile == identity.end() || (profile->is_string() && *profile == "release");
    return releaseProfile ? ReleaseIdentityVerdict::ReleaseBuild : ReleaseIdentityVerdict::OtherBuild;
}

namespace {

bool isReleaseDocument(const json& identity) {
    return judgeReleaseIdentity(identity) == ReleaseIdentityVerdict::ReleaseBuild;
}

}  // namespace

// Every release is laid out as an app bundle, whatever system runs the launcher, so
// the record sits among the bundle's resources beside the release identity.
fs::path bootstrapMetadata(const fs::path& app) { return app / "Contents/Resources/bootstrap.json"; }

bool isBootstrap(const fs::path& app) {
    try {
        const fs::path record = bootstrapMetadata(app);
        if (isLink(app) || isLink(record) || !isRegular(record)) return false;
        // A link there that leads nowhere gives the app no release identity.
        std::error_code error;
        if (fs::exists(fs::status(app / releasePath, error))) return false;
        json document = json::parse(read(record));
        if (!document.is_object()) return false;
        for (auto [key, expected] : {std::pair<const char*, json>{"schema", 1},
                                     {"product", "bwd-remastered"},
                                     {"platform", std::string(platform)}}) {
            auto member = document.find(key);
            // JSON numbers compare by value (1.0 is schema 1); "1" as text is not equal.
            if (member == document.end() || *member != expected) return false;
        }
        return true;
    } catch (const std::exception&) {
        return false;  // an unreadable or foreign record means: not a bootstrap app
    }
}

bool isAcceptedInstallation(const fs::path& root) {
    return !isLink(root) && isRegular(root / releasePath) && isRegular(root / launcher);
}

bool hasReleaseIdentity(const fs::path& root) {
    if (!isRegular(root / releasePath)) return false;
    try {
        return isReleaseDocument(json::parse(read(root / releasePath)));
    } catch (const std::exception&) {
        return false;  // unreadable or not JSON: no release identity
    }
}

bool isReleaseBuild(const fs::path& root) { return isAcceptedInstallation(root) && hasReleaseIdentity(root); }

bool isInstalledGame(const fs::path& root) {
    if (isLink(root) || !hasReleaseIdentity(root)) return false;
    if (isRegular(root / launcher)) return true;
    try {
        const std::optional<json> record = readInstalledRecord(stateDirectory(root));
        return record && record->is_object() && record->contains("revision") &&
               record->at("revision") == json::parse(read(root / releasePath)).at("revision");
    } catch (const std::exception&) {
        // An unreadable record tells nothing about the folder: judged by the
        // executable alone, as before any record existed.
        return false;
    }
}

bool isUpdatable(const fs::path& root) {
    std::error_code error;
    if (fs::exists(fs::symlink_status(root / releasePath, error))) return true;
    if (isBootstrap(root)) return true;
    return fs::exists(fs::symlink_status(journalFile(stateDirectory(root)), error));
}

ReleaseIdentity readReleaseIdentity(const fs::path& root) {
    json identity = json::parse(read(root / releasePath));
    return {identity.at("revision").get<std::string>(), identity.at("version").get<std::string>()};
}

std::optional<fs::path> rememberedPath() {
    try {
        const fs::path file = homeDirectory() / "launcher.json";
        // Only the file the launcher wrote: a link could lead anywhere.
        if (isLink(file) || !isRegular(file)) return std::nullopt;
        json settings = json::parse(read(file));
        return fs::path(settings.at("installation").get<std::string>());
    } catch (const std::exception&) {
        // Damaged or foreign settings are treated as absent and left as they are.
    }
    return std::nullopt;
}

std::optional<fs::path> rememberedInstallation() {
    std::optional<fs::path> root = rememberedPath();
    if (root && root->has_root_directory() && isAcceptedInstallation(*root)) return root;
    return std::nullopt;  // stale settings count as absent too
}

void rememberInstallation(const fs::path& root) {
    // JSON holds text only; such a folder cannot be remembered (nor installed to).
    if (!isUtf8(root.string()))
        throw std::runtime_error("The installation folder's name cannot be used. Choose another installation folder.");
    atomicWrite(homeDirectory() / "launcher.json", json{{"installation", root.string()}}.dump());
}

}  // namespace bwd
