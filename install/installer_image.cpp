#include "install/installer_image.hpp"

#include <unistd.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/locations.hpp"
#include "engine/plan.hpp"
#include "engine/stage.hpp"
#include "engine/verify_platform.hpp"
#include "fs/copy.hpp"
#include "fs/paths.hpp"
#include "install/app_tree.hpp"
#include "install/image_mount.hpp"

namespace bwd {

namespace fs = std::filesystem;

MountedInstaller::MountedInstaller(const fs::path& image, const fs::path& workFolder, const nlohmann::json& release,
                                   const TextProgress& onStatus)
    : mountPoint_(workFolder / "installer-mount") {
    if (fs::is_symlink(fs::symlink_status(mountPoint_))) throw std::runtime_error("Unsafe disk-image mount path.");
    std::error_code error;
    if (present(mountPoint_) && !fs::is_empty(mountPoint_, error) &&
        !detachImage(mountPoint_))
        throw std::runtime_error("Close the mounted game installer and try again.");
    fs::create_directories(mountPoint_);
    const ImageLimits limits{release.at("archive_root").get<std::string>(), maxInstallerEntries,
                             release.at("max_installed_bytes").get<std::uint64_t>()};
    // The unpack is the attach: what it wrote before a refusal is released here.
    try {
        attachImage(image, mountPoint_, limits, onStatus, "Opening game installer...");
    } catch (...) {
        detachImage(mountPoint_);
        throw;
    }
    mounted_ = true;
}

MountedInstaller::~MountedInstaller() {
    if (mounted_) detachImage(mountPoint_);  // never throws; a leftover is released by the next run
}

fs::path installerStage(const fs::path& workFolder) {
    // The unpacked installer is an app bundle like every release.
    const fs::path stage = workFolder / "installer-stage.app";
    if (fs::is_symlink(fs::symlink_status(stage))) throw std::runtime_error("Unsafe installation staging directory.");
    removeTree(stage);
    fs::create_directories(stage);
    return stage;
}

namespace {

// Places one file of the opened image in the stage. Both lie in the state folder,
// so a second name for the unpacked file (a hard link) places it without copying
// its bytes again; where that is refused the file is cloned or copied. The bytes
// reach the disk with the one file-system flush that activation makes before it
// writes its journal.
void place(const fs::path& from, const fs::path& to) {
    if (::link(from.c_str(), to.c_str()) == 0) return;
    cloneOrCopy(from, to, Flush::Later);
}

}  // namespace

fs::path extractInstaller(const fs::path& image, const fs::path& workFolder, const nlohmann::json& release,
                          const TextProgress& onStatus) {
    const MountedInstaller mounted(image, workFolder, release, onStatus);
    const fs::path source = mounted.mountPoint() / relative(release.at("archive_root").get<std::string>());
    const fs::file_status sourceStatus = fs::symlink_status(source);
    if (!fs::is_directory(sourceStatus)) throw std::runtime_error("The game app is missing from the installer.");
    const fs::path stage = installerStage(workFolder);
    const auto limit = release.at("max_installed_bytes").get<std::uint64_t>();

    std::uint64_t entries = 0;
    std::uint64_t total = 0;
    std::vector<std::pair<fs::path, std::string>> links;
    AppTree judged;
    std::vector<std::pair<fs::path, fs::perms>> folders;
    for (auto it = fs::recursive_directory_iterator(source); it != fs::recursive_directory_iterator(); ++it) {
        if (++entries > maxInstallerEntries) throw std::runtime_error("Too many files in the game installer.");
        const std::string rel = relative(it->path().lexically_relative(source).generic_string());
        const fs::path dest = stage / rel;
        if (onStatus) onStatus("Preparing " + it->path().filename().string());
        const fs::file_status status = it->symlink_status();
        if (fs::is_symlink(status)) {
            const std::string target = fs::read_symlink(it->path()).string();
            judged.link(rel, target);
            links.emplace_back(dest, target);
            continue;
        }
        judged.entry(rel);
        if (fs::is_directory(status)) {
            fs::create_directories(dest);
            folders.emplace_back(dest, status.permissions() & fs::perms::mask);
        } else if (fs::is_regular_file(status)) {
            total = addBytes(total, it->file_size());
            if (total > limit) throw std::runtime_error("The installer exceeds its expected size.");
            fs::create_directories(dest.parent_path());
            place(it->path(), dest);
            fs::permissions(dest, status.permissions() & fs::perms::mask);
        } else {
            throw std::runtime_error("Unsupported file in the game installer.");
        }
    }
    // Judged as text through the app's other links, never by where the path lands
    // now: the stage sits deeper than the installed app will.
    judged.check();
    for (const auto& [dest, target] : links) fs::create_symlink(target, dest);
    // A folder gets its final bits once everything inside it is in place, and after
    // the folders inside it: a read-only folder would refuse what comes later.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) fs::permissions(it->first, it->second);
    return stage;
}

void verifyInstallerIdentity(const fs::path& app, const nlohmann::json& release, const TextProgress& onStatus) {
    const auto identity = nlohmann::json::parse(read(app / releasePath));
    const std::string unexpected = "The downloaded game has unexpected release metadata.";
    // Valid JSON of another shape (an array, a text) is as unexpected as a wrong member.
    if (!identity.is_object()) throw std::runtime_error(unexpected);
    const bool releaseProfile = !identity.contains("engine_profile") || identity["engine_profile"] == "release";
    if (identity.value("schema", nlohmann::json()) != 1 || !releaseProfile ||
        identity.value("version", nlohmann::json()) != release.at("version") ||
        identity.value("revision", nlohmann::json()) != release.at("revision"))
        throw std::runtime_error(unexpected);
    TextProgress verifying;
    if (onStatus) verifying = [&onStatus](const std::string&) { onStatus("Verifying installation..."); };
    verifyPlatform(app, verifying);
}

}  // namespace bwd
