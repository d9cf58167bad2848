#include "core/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/unique_fd.hpp"
#include "platform/platform.hpp"
#include "platform/prepared_exec.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

// After a fork that did not wait: 0 when the child's exec succeeded, 127 when it
// failed (the child then ends at once and is reaped here, so it leaves no zombie
// behind).
int startedStatus(pid_t pid, UniqueFd& readEnd, UniqueFd& writeEnd) {
    writeEnd.close();
    if (os::execFailure(readEnd.get()) == 0) return 0;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return 127;
}

}  // namespace

int process(const fs::path& program, const std::vector<std::string>& arguments, bool wait) {
    const os::PreparedExec start(program, arguments);

    // A pipe closed on exec tells a caller that does not wait whether the program
    // started: the child writes to it only when the exec failed.
    int report[2] = {-1, -1};
    if (!wait && ::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("Could not start process.");
    UniqueFd readEnd(report[0]);
    UniqueFd writeEnd(report[1]);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("Could not start process.");
    if (pid == 0) {
        if (!wait) ::setsid();
        // The game gets its standard streams and nothing else: no lock, connection or
        // file of the launcher, including those a library opened without close-on-exec.
        os::closeInheritedDescriptors();
        start.execInOwnFolder(wait ? -1 : writeEnd.get());
    }
    if (!wait) return startedStatus(pid, readEnd, writeEnd);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("Cannot wait for game.");
    }
    if (WIFSIGNALED(status)) return 1;
    return WEXITSTATUS(status);
}

// The system's opener is replaced by the platform layer: on Linux it starts the
// app's updater executable detached, with this environment (HOME included).
bool launchApplication(const fs::path& app, const std::vector<std::string>& arguments) {
    try {
        return os::openNewInstance(app, arguments) == 0;
    } catch (const std::exception&) {
        return false;  // the caller falls back to starting the helper directly
    }
}

void clearQuarantine(const fs::path& path) {
    os::clearQuarantineAttribute(path);
    std::error_code error;
    // A link is cleared itself but never walked through: what it points to is not
    // part of the downloaded tree.
    if (!fs::is_directory(fs::symlink_status(path, error))) return;
    fs::recursive_directory_iterator walk(path, fs::directory_options::none, error);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error))
        os::clearQuarantineAttribute(walk->path());
}

void waitParent(unsigned long pid) {
    waitParent(pid, [](std::chrono::milliseconds step) { std::this_thread::sleep_for(step); });
}

void waitParent(unsigned long pid, const std::function<void(std::chrono::milliseconds)>& pause) {
    if (pid == 0) return;
    // A value that is no process id would name a process group (or every process)
    // once converted; no parent can have it.
    if (pid > static_cast<unsigned long>(std::numeric_limits<pid_t>::max())) return;
    const auto parent = static_cast<pid_t>(pid);
    for (int sleeps = 0; sleeps < 100; ++sleeps) {
        if (::kill(parent, 0) != 0) return;
        pause(std::chrono::milliseconds(100));
    }
    if (::kill(parent, 0) == 0) throw std::runtime_error("Launcher did not close.");
}

}  // namespace bwd
