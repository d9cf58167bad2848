#include "app/handoff.hpp"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/installation.hpp"
#include "core/instance.hpp"
#include "core/locations.hpp"
#include "core/lock.hpp"
#include "core/process.hpp"
#include "fs/hash.hpp"
#include "fs/paths.hpp"
#include "ui/ui.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {


// The helper copy is built under a unique temporary name and renamed into place, so
// two launchers handing off at once never see a half-copied helper: the loser of
// the rename throws its copy away.
void copyHelper(const fs::path& app, const fs::path& helpers, const fs::path& helperApp) {
    const fs::path temp = helpers / helperCopyName();
    fs::copy(app, temp, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    clearQuarantine(temp);
    fs::create_directories(helperApp.parent_path());
    std::error_code error;
    fs::rename(temp, helperApp, error);
    if (!error) return;
    std::error_code probe;
    if (!fs::is_directory(fs::symlink_status(helperApp, probe))) throw fs::filesystem_error("rename", temp, helperApp, error);
    fs::remove_all(temp, probe);
}

std::vector<std::string> helperArguments(const fs::path& root, const Options& options) {
    std::vector<std::string> arguments{"--root", root.string(), "--parent", std::to_string(options.parent)};
    if (UI::openingSoundHandled) arguments.push_back("--quiet-start");
    if (!options.mode.empty()) arguments.push_back("--" + options.mode);
    if (options.automatic) arguments.push_back("--auto");
    if (options.launch) arguments.push_back("--launch");
    if (options.rollback) arguments.push_back("--rollback-helper");
    return arguments;
}

// Up to 8 s for the helper to say it has taken over.
bool waitForMarker(const fs::path& marker) {
    for (int tries = 0; tries < 400 && !present(marker); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::error_code error;
    return fs::remove(marker, error);
}

}  // namespace

int handOff(const fs::path& root, const Options& options) {
    if (!isUpdatable(root)) throw std::runtime_error("Choose the installed game folder (or Mac app).");
    // A busy installation that nothing can be raised for is left to the helper, which
    // then meets the lock and reports it.
    if (installationInUse(root, userUpdaterDirectory()) && activateRunningInstance(root)) return 0;

    const fs::path helpers = helpersDirectory();
    if (isLink(helpers)) throw std::runtime_error("Unsafe updater helper folder.");
    try {
        fs::create_directories(helpers);
    } catch (const fs::filesystem_error&) {
        throw std::runtime_error(
            "Your user updater storage is not writable. Restore access to your user folder, then reopen the game.");
    }
    const fs::path program = executable();
    const fs::path app = program.parent_path().parent_path().parent_path();
    if (inside(helpers, app)) throw std::runtime_error("Move the launcher app outside the game app, then open it again.");
    if (!isRegular(app / bundleRecordPath))
        throw std::runtime_error("Use the complete updater package, including its bundled libraries.");

    const fs::path helperApp = cachedHelperPath(helpers, helperIdentity(program, app));
    if (!present(helperApp)) copyHelper(app, helpers, helperApp);
    if (isLink(helperApp) || hashFile(helperApp / updaterPath) != hashFile(program))
        throw std::runtime_error("The cached updater is damaged.");

    const std::vector<std::string> arguments = helperArguments(root, options);
    const fs::path marker = helpers / readyMarkerName();
    std::vector<std::string> withMarker = arguments;
    withMarker.insert(withMarker.end(), {"--ready", marker.string()});
    if (launchApplication(helperApp, withMarker) && waitForMarker(marker)) return 0;
    return process(helperApp / updaterPath, arguments, /*wait=*/false);
}

void markReady(const fs::path& marker) {
    if (marker.empty()) return;
    try {
        if (marker.parent_path() != helpersDirectory()) return;
        if (marker.filename().string().rfind(readyMarkerPrefix, 0) != 0 || present(marker)) return;
        std::ofstream created(marker);
    } catch (const std::exception&) {
        // Without the marker the launcher starts this helper a second time after 8 s;
        // that one meets the installation lock and brings this one to the front.
    }
}

}  // namespace bwd
