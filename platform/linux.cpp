// Linux implementation of the platform layer. The system is built for macOS; here
// each macOS interface is replaced by its nearest Linux equivalent, as described
// beside each function.

#include "platform/platform.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/unique_fd.hpp"
#include "platform/prepared_exec.hpp"

extern char** environ;

namespace bwd::os {
namespace fs = std::filesystem;

namespace {

// Extended attributes of unprivileged users live in the "user." namespace on Linux.
constexpr const char* quarantineAttribute = "user.com.apple.quarantine";
constexpr std::string_view updaterName = "bwd-updater";
constexpr const char* xdotool = "/usr/bin/xdotool";

std::mutex osVersionMutex;
std::optional<std::string> osVersionOverride;

std::string unquote(std::string value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

// A small text file of the system (/etc, /proc), empty when it cannot be read.
// Opened close-on-exec: a program started meanwhile by another thread must not
// inherit it.
std::string readSystemFile(const fs::path& file) {
    const UniqueFd opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!opened) return text;
    char buffer[4096];
    while (true) {
        const ssize_t got = ::read(opened.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

// The app folder that holds an executable at "<app>/Contents/MacOS/<name>".
std::optional<fs::path> bundleOf(const fs::path& executable) {
    fs::path macos = executable.parent_path();
    fs::path contents = macos.parent_path();
    if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
    fs::path app = contents.parent_path();
    if (app.extension() != ".app") return std::nullopt;
    return app;
}

}  // namespace

fs::path executablePath() {
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return path;
}

bool cloneContents(int source, int target) { return ::ioctl(target, FICLONE, source) == 0; }

bool copyContents(int source, int target) {
    // copy_file_range keeps the data in the kernel (and lets some file systems share
    // extents); a plain read/write loop serves where it is not available.
    while (true) {
        ssize_t n = ::copy_file_range(source, nullptr, target, nullptr, 1 << 30, 0);
        if (n == 0) return true;
        if (n > 0) continue;
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
        return false;
    }
    std::vector<char> buffer(1 << 20);
    while (true) {
        ssize_t got = ::read(source, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        for (ssize_t done = 0; done < got;) {
            ssize_t put = ::write(target, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return false;
            done += put;
        }
    }
}

bool syncFileSystem(int fd) { return ::syncfs(fd) == 0; }

void closeInheritedDescriptors() {
    // Marking them close-on-exec rather than closing them keeps working what the
    // child itself still uses until exec (a pipe that reports a failed exec); at the
    // exec they are gone all the same. Older kernels lack the flag or the call.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    if (::close_range(3, ~0U, 0) == 0) return;
    struct rlimit limit {};
    const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                            ? limit.rlim_cur
                            : 65536;
    for (rlim_t fd = 3; fd < last; ++fd) ::close(static_cast<int>(fd));
}

int openSocket(int family, int type, int protocol) { return ::socket(family, type | SOCK_CLOEXEC, protocol); }

// Niceness and the I/O priority are attributes of each thread on Linux, and a thread
// started later copies both from its starter: the background work's download and
// placing threads start from the lowered thread. The idle I/O class gets the disk
// only when no other process asks for it; niceness 19 is the lowest CPU share.
bool enterBackgroundPriority() {
    const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
    bool lowered = ::setpriority(PRIO_PROCESS, thread, 19) == 0;
    const int savedError = lowered ? 0 : errno;
    constexpr int whoProcess = 1;  // IOPRIO_WHO_PROCESS: one thread, by its id
    constexpr int classIdle = 3;   // IOPRIO_CLASS_IDLE
    constexpr int classShift = 13;
    if (::syscall(SYS_ioprio_set, whoProcess, static_cast<int>(thread), classIdle << classShift) != 0) return false;
    if (!lowered) errno = savedError;
    return lowered;
}

bool renameNoReplace(const fs::path& from, const fs::path& to) {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

void clearQuarantineAttribute(const fs::path& entry) {
    ::lremovexattr(entry.c_str(), quarantineAttribute);
}

bool setQuarantineAttribute(const fs::path& entry) {
    static constexpr char value[] = "0081;00000000;Browser;";
    return ::lsetxattr(entry.c_str(), quarantineAttribute, value, sizeof value - 1, 0) == 0;
}

bool hasQuarantineAttribute(const fs::path& entry) {
    return ::lgetxattr(entry.c_str(), quarantineAttribute, nullptr, 0) >= 0;
}

// The mount point's last component stands for the volume's label; the root file
// system has none.
std::string volumeName(const fs::path& path) {
    std::error_code error;
    fs::path at = fs::absolute(path, error);
    if (error) return "the startup disk";
    // The nearest existing folder: the path itself may not have been created yet.
    while (at.has_relative_path() && !fs::exists(at, error)) at = at.parent_path();
    struct stat own {};
    if (::stat(at.c_str(), &own) != 0) return "the startup disk";
    while (at.has_relative_path()) {
        struct stat parent {};
        if (::stat(at.parent_path().c_str(), &parent) != 0 || parent.st_dev != own.st_dev) break;
        at = at.parent_path();
    }
    if (!at.has_relative_path()) return "the startup disk";
    return at.filename().string();
}

std::string osVersion() {
    {
        std::lock_guard lock(osVersionMutex);
        if (osVersionOverride) return *osVersionOverride;
    }
    std::istringstream release(readSystemFile("/etc/os-release"));
    std::string line;
    while (std::getline(release, line)) {
        if (line.rfind("VERSION_ID=", 0) == 0) return unquote(line.substr(11));
    }
    return {};
}

void setOsVersionForTesting(std::optional<std::string> version) {
    std::lock_guard lock(osVersionMutex);
    osVersionOverride = std::move(version);
}

// In place of the system's opener, start the app's updater executable detached from
// this process (its own session, so it outlives the caller), with HOME passed on.
// The result mirrors the opener's: 0 when the program was started.
int openNewInstance(const fs::path& app, const std::vector<std::string>& arguments) {
    const PreparedExec start(app / "Contents/MacOS" / std::string(updaterName), arguments);

    // A pipe closed on exec tells the parent whether the exec succeeded.
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return 1;
    UniqueFd readEnd(pipefd[0]), writeEnd(pipefd[1]);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        readEnd.reset();
        // Double fork: the app must not become a zombie child of the caller.
        pid_t grandchild = ::fork();
        if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
        ::setsid();
        closeInheritedDescriptors();
        start.execInOwnFolder(writeEnd.get());
    }
    writeEnd.reset();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const int failure = execFailure(readEnd.get());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    return failure == 0 ? 0 : 1;
}

// The build stands in for macOS and keeps its conventions, so that the window a
// player sees here is the one the product ships.
Conventions conventions() { return {"macOS", /*appsAreBundles=*/true, /*installsInPlace=*/true}; }

// In place of the workspace's activation: under X, raise the process's windows with
// xdotool when it is installed. Best effort: without a display or the tool nothing
// happens, and the caller only needs to know that an instance exists.
void bringToFront(pid_t pid) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display || ::access(xdotool, X_OK) != 0) return;
    std::string target = std::to_string(pid);
    // The xdotool of Debian 12 reads the first word after the options as a name
    // pattern, even with --pid, and would take "windowraise" for it: the empty
    // pattern matches any name, and --all keeps the search to windows that match
    // it and the process (by default any one condition is enough, and every window
    // of the display would be raised).
    const PreparedExec raise(xdotool,
                             {"search", "--all", "--onlyvisible", "--pid", target, "--name", "", "windowraise", "%@"});
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) return;
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t child = 0;
    const int started = ::posix_spawn(&child, xdotool, &actions, nullptr, raise.argv(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

// In place of the shared workspace's running applications: every process of this
// user whose executable lies in an app folder.
std::vector<RunningApplication> runningApplications() {
    std::vector<RunningApplication> result;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // Only this user's processes, as the workspace lists only this session's apps.
        struct stat owner {};
        if (::stat(entry.path().c_str(), &owner) != 0 || owner.st_uid != ::getuid()) continue;
        std::error_code ignored;  // a process may end while we look at it
        fs::path exe = fs::read_symlink(entry.path() / "exe", ignored);
        if (ignored) continue;
        // A replaced executable reads "<path> (deleted)": that process no longer runs this app's file.
        if (exe.string().ends_with(" (deleted)")) continue;
        auto bundle = bundleOf(exe);
        if (!bundle) continue;
        // A zombie has finished; it is no running application.
        const std::string line = readSystemFile(entry.path() / "stat");
        auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') continue;
        result.push_back({static_cast<pid_t>(std::stol(name)), *bundle, exe.filename() == updaterName});
    }
    return result;
}

}  // namespace bwd::os
