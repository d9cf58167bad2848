#include "core/instance.hpp"

#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <system_error>

#include "core/locations.hpp"
#include "core/random.hpp"
#include "fs/hash.hpp"
#include "platform/platform.hpp"

namespace bwd {
namespace fs = std::filesystem;

fs::path helpersDirectory() { return userUpdaterDirectory() / "Helpers"; }

std::string helperIdentity(const fs::path& executable, const fs::path& app) {
    return sha256Hex(hashFile(executable) + hashFile(app / bundleRecordPath));
}

fs::path cachedHelperPath(const fs::path& helpers, std::string_view identity) {
    if (!isLowerHex(identity, 64)) throw std::runtime_error("Invalid cached updater identity.");
    const fs::path folder = helpers / ("helper-" + std::string(identity));
    std::error_code error;
    if (fs::is_symlink(fs::symlink_status(folder, error))) throw std::runtime_error("Unsafe cached updater folder.");
    return folder / helperAppName;
}

std::string helperCopyName() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return "helper-copy-" + std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

std::string readyMarkerName() { return std::string(readyMarkerPrefix) + randomHex(12); }

// The platform layer lists the running apps (on Linux: processes whose executable
// lies in an app folder). This process and the one that started it are skipped:
// the launcher that handed off to us is not "another instance".
fs::path runningInstance(const fs::path& root) {
    const pid_t self = ::getpid();
    const pid_t parent = ::getppid();
    const os::RunningApplication* exact = nullptr;
    const os::RunningApplication* updater = nullptr;
    const auto running = os::runningApplications();
    for (const auto& app : running) {
        if (app.pid == self || app.pid == parent || app.bundle.empty()) continue;
        std::error_code error;
        if (fs::equivalent(app.bundle, root, error) && !error) {
            exact = &app;
            continue;
        }
        if (app.isUpdater) updater = &app;
    }
    const os::RunningApplication* chosen = exact ? exact : updater;
    if (!chosen) return {};
    os::bringToFront(chosen->pid);
    return chosen->bundle;
}

// runningInstance has already asked the system to raise the instance. There is no
// second request through the system's opener here: on this platform a new process
// would only start to exit again.
bool activateRunningInstance(const fs::path& root) { return !runningInstance(root).empty(); }

}  // namespace bwd
