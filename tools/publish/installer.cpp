#include "installer.hpp"

#include <unistd.h>

#include <bwd/settings.hpp>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/locations.hpp"
#include "fs/atomic.hpp"
#include "fs/hash.hpp"
#include "fs/paths.hpp"
#include "install/image_writer.hpp"
#include "release/seal.hpp"
#include "release/version.hpp"

namespace bwd::publish {

namespace fs = std::filesystem;

namespace {

constexpr const char* appName = "Brinewood Remastered.app";
constexpr std::uint64_t maxInstalledBytes = 25769803776;  // 24 GiB

// The tree's map of web-site links, with "/mac" pointing at `address`; other links stay.
void pointDownloadLink(const fs::path& tree, const std::string& address) {
    const fs::path map = tree / "redirects.map";
    std::string kept;
    if (fs::exists(map)) {
        std::istringstream lines(read(map));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("/mac ", 0) != 0) kept += line + "\n";
    }
    atomicWrite(map, kept + "/mac " + address + ";\n");
}

}  // namespace

std::string publishInstaller(const fs::path& app, const fs::path& tree, const SecretKey& key,
                             const std::string& minimumOs) {
    versionParts(minimumOs);
    const auto identity = nlohmann::json::parse(read(app / releasePath));
    const auto version = identity.at("version").get<std::string>();
    const auto revision = identity.at("revision").get<std::string>();
    if (!isLowerHex(revision, 40)) throw std::runtime_error("The app's revision is not 40 hexadecimal characters.");
    if (!fs::is_regular_file(app / launcher)) throw std::runtime_error("The app has no " + std::string(launcher) + ".");

    writeSeal(app, key);
    verifySeal(app, key.publicKeyHex(), {});

    // The image is named by its digest, so that caches may keep it for ever: a
    // rebuild is another object, never new bytes under a name that edges already
    // hold. The version path stays for launchers whose catalog names it, as a link
    // to the current image of that version, replaced at once by a rebuild.
    const fs::path images = tree / "releases/images";
    fs::create_directories(images);
    const fs::path building = images / (".building-" + std::to_string(::getpid()) + ".dmg");
    writeInstallerImage(app, appName, building);
    const std::string digest = hashFile(building);
    const std::string path = "releases/images/" + digest + ".dmg";
    const fs::path image = tree / path;
    // A name already taken holds these very bytes: the same build again.
    if (fs::exists(fs::symlink_status(image))) fs::remove(building);
    else fs::rename(building, image);
    syncDirectory(images);

    const fs::path versionPath = tree / "releases/versions" / relative(version) / "download.dmg";
    fs::create_directories(versionPath.parent_path());
    const fs::path linking = versionPath.parent_path() / (".linking-" + std::to_string(::getpid()));
    fs::remove(linking);
    fs::create_hard_link(image, linking);
    fs::rename(linking, versionPath);
    syncDirectory(versionPath.parent_path());

    const std::string archiveUrl = std::string(settings::serviceUrl) + "/" + path;
    pointDownloadLink(tree, archiveUrl);

    nlohmann::ordered_json entry;
    entry["url"] = "https://" + std::string(settings::webHost) + "/mac";
    entry["archive_url"] = archiveUrl;
    entry["sha256"] = digest;
    entry["bytes"] = static_cast<std::uint64_t>(fs::file_size(image));
    entry["revision"] = revision;
    entry["minimum_os"] = minimumOs;
    entry["archive_root"] = appName;
    entry["max_installed_bytes"] = maxInstalledBytes;
    nlohmann::ordered_json catalog;
    catalog["schema"] = 1;
    catalog["version"] = version;
    catalog["platforms"]["macos"] = entry;
    return catalog.dump(2) + "\n";
}

}  // namespace bwd::publish
