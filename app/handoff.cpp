#include "app/handoff.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/failure.hpp"
#include "core/installation.hpp"
#include "core/instance.hpp"
#include "core/locations.hpp"
#include "core/lock.hpp"
#include "core/process.hpp"
#include "fs/atomic.hpp"
#include "fs/copy.hpp"
#include "fs/hash.hpp"
#include "fs/paths.hpp"
#include "platform/platform.hpp"
#include "ui/ui.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

// What the updater needs to run, relative to its app: its executable, the bundle
// record and the window's resources. Never anything else: the updater inside an
// installed game runs from an app of many gigabytes, and the helper is a copy of
// the updater, not of the game. (The Linux build links only system libraries; a
// build that ships its own would list their folder here.)
constexpr std::string_view helperParts[] = {updaterPath, bundleRecordPath, "Contents/Resources/ui"};

// Every entry of the helper's parts in `app`, relative to it, each folder before
// what it holds.
std::vector<fs::path> helperEntries(const fs::path& app) {
    std::vector<fs::path> entries;
    for (const std::string_view part : helperParts) {
        const fs::path path = app / part;
        const fs::file_status status = fs::symlink_status(path);
        if (!fs::exists(status)) continue;
        entries.emplace_back(part);
        if (!fs::is_directory(status)) continue;
        for (auto it = fs::recursive_directory_iterator(path); it != fs::recursive_directory_iterator(); ++it)
            entries.push_back(it->path().lexically_relative(app));
    }
    return entries;
}

// Whether the helper holds every entry of the running app's parts as it is there:
// kind, permission bits, size and content of files, targets of links. A helper cut
// short (a power loss during its copy) or damaged later fails this, and so does one
// copied from a launcher that was itself incomplete and has been extracted again
// since: both are copied anew. Any error while looking counts as damage.
bool helperMatches(const fs::path& helperApp, const fs::path& app) {
    try {
        for (const fs::path& entry : helperEntries(app)) {
            const fs::path from = app / entry;
            const fs::path to = helperApp / entry;
            const fs::file_status want = fs::symlink_status(from);
            const fs::file_status have = fs::symlink_status(to);
            if (want.type() != have.type()) return false;
            if (fs::is_symlink(want)) {
                if (fs::read_symlink(from) != fs::read_symlink(to)) return false;
                continue;
            }
            if (want.permissions() != have.permissions()) return false;
            if (fs::is_regular_file(want) &&
                (fs::file_size(from) != fs::file_size(to) || hashFile(from) != hashFile(to)))
                return false;
        }
        return true;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Cached updater check: %s\n", error.what());
        return false;
    }
}

// Moves a helper folder out of the way under a fresh temporary name, then removes
// it: a launcher looking at the same time sees the whole helper or none.
void discardHelper(const fs::path& helpers, const fs::path& folder) {
    const fs::path aside = helpers / helperCopyName();
    std::error_code error;
    fs::rename(folder, aside, error);
    if (error) return;  // another launcher moved it first
    fs::remove_all(aside, error);
    if (error) std::fprintf(stderr, "Cannot remove an old cached updater: %s\n", error.message().c_str());
}

// The helper copy is built under a unique temporary name, flushed, and renamed into
// place, so two launchers handing off at once never see a half-copied helper (the
// loser of the rename throws its copy away), and a power loss never leaves one
// under its final name: the one file-system flush comes before the rename, and the
// folder holding the new name is flushed after it.
void copyHelper(const fs::path& app, const fs::path& helpers, const fs::path& helperApp) {
    const fs::path temp = helpers / helperCopyName();
    std::vector<std::pair<fs::path, fs::perms>> folders;
    for (const fs::path& entry : helperEntries(app)) {
        const fs::path from = app / entry;
        const fs::path to = temp / entry;
        const fs::file_status status = fs::symlink_status(from);
        fs::create_directories(to.parent_path());
        if (fs::is_symlink(status)) {
            fs::copy_symlink(from, to);
        } else if (fs::is_directory(status)) {
            fs::create_directory(to);
            folders.emplace_back(to, status.permissions());
        } else {
            cloneOrCopy(from, to, Flush::Later);
            fs::permissions(to, status.permissions());
        }
    }
    // A folder gets its own bits once everything inside it is in place: a read-only
    // one would refuse what comes later.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) fs::permissions(it->first, it->second);
    clearQuarantine(temp);
    syncFileSystem(temp);
    fs::create_directories(helperApp.parent_path());
    std::error_code error;
    fs::rename(temp, helperApp, error);
    if (!error) {
        syncDirectory(helperApp.parent_path());
        return;
    }
    std::error_code probe;
    if (!fs::is_directory(fs::symlink_status(helperApp, probe))) throw fs::filesystem_error("rename", temp, helperApp, error);
    fs::remove_all(temp, probe);
}

// A "helper-" folder of another identity that no running process uses is left by
// an earlier updater build and nothing will start it again: it goes.
void removeUnusedHelpers(const fs::path& helpers, const fs::path& kept) {
    const auto running = os::runningApplications();
    std::error_code error;
    for (fs::directory_iterator it(helpers, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("helper-", 0) != 0 || !isLowerHex(name.substr(7), 64) || it->path() == kept) continue;
        if (isLink(it->path())) continue;
        std::error_code ignored;
        const fs::path folder = fs::weakly_canonical(it->path(), ignored);
        const bool used = std::any_of(running.begin(), running.end(),
                                      [&](const os::RunningApplication& app) { return inside(app.bundle, folder); });
        if (!used) discardHelper(helpers, it->path());
    }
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
    const fs::path helpers = helpersDirectory();
    // The helper runs in a folder of its own: a HOME given relative to this
    // process's folder would name another place there.
    if (!helpers.is_absolute()) throw std::runtime_error("Cannot locate home folder.");
    // A busy installation that nothing can be raised for is left to the helper, which
    // then meets the lock and reports it.
    if ((installationInUse(root, userUpdaterDirectory()) || bootstrapWindowOpen(root)) &&
        activateRunningInstance(root))
        return 0;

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
    if (present(helperApp) && !isLink(helperApp) && !helperMatches(helperApp, app))
        discardHelper(helpers, helperApp.parent_path());
    if (!present(helperApp)) during(Activity::PreparingUpdater, [&] { copyHelper(app, helpers, helperApp); });
    if (isLink(helperApp) || !helperMatches(helperApp, app)) throw std::runtime_error("The cached updater is damaged.");
    removeUnusedHelpers(helpers, helperApp.parent_path());

    const std::vector<std::string> arguments = helperArguments(root, options);
    const fs::path marker = helpers / readyMarkerName();
    std::vector<std::string> withMarker = arguments;
    withMarker.insert(withMarker.end(), {"--ready", marker.string()});
    if (launchApplication(helperApp, withMarker) && waitForMarker(marker)) return 0;
    if (process(helperApp / updaterPath, arguments, /*wait=*/false) != 0)
        throw std::runtime_error(
            "The updater could not start from your user folder. Allow programs to run there, then reopen the game.");
    return 0;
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

namespace bwd {

namespace {

fs::path bootstrapWindowLock(const fs::path& root) {
    return userUpdaterDirectory() / "Locks" / ("window-" + sha256Hex(root.string()) + ".lock");
}

}  // namespace

std::unique_ptr<Lock> claimBootstrapWindow(const fs::path& root) {
    if (!isBootstrap(root)) return nullptr;
    return std::make_unique<Lock>(bootstrapWindowLock(root));
}

bool bootstrapWindowOpen(const fs::path& root) {
    if (!isBootstrap(root)) return false;
    try {
        const Lock probe(bootstrapWindowLock(root));
        return false;
    } catch (const ProtectedLocation&) {
        return false;  // nothing can hold a lock there; the helper reports the folder
    } catch (const std::runtime_error&) {
        return true;  // held: at worst the caller asks for a window to come to the front
    }
}

}  // namespace bwd
