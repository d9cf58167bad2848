#pragma once

// Everything the system needs from the operating system's own interfaces. One
// implementation file per operating system is chosen by the build; nothing outside
// this folder branches on the platform.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bwd::os {

// Path of the running executable as the system reports it (not yet canonical).
// Empty when the system cannot tell.
std::filesystem::path executablePath();

// Makes the open file `target` a copy-on-write clone of the open file `source`.
// False (errno set) when the volume or the files cannot be cloned; the caller then copies.
bool cloneContents(int source, int target);

// Copies every byte of the open file `source` into the open, empty file `target`,
// letting the kernel move the data where it can. False with errno set on failure.
bool copyContents(int source, int target);

// Flushes every file system the open descriptor lives on: one call that makes a
// whole tree of unflushed copies durable. False with errno set on failure.
bool syncFileSystem(int fd);

// Closes every descriptor above 2 of this process. Async-signal-safe: meant for a
// child between fork and exec, so a started program inherits nothing but its
// standard streams, whatever a library left open without close-on-exec.
void closeInheritedDescriptors();

// A socket that is closed on exec, so a started program never inherits a
// connection. Arguments and result as for socket(2).
int openSocket(int family, int type, int protocol);

// Lowers the calling thread to background priority for CPU and disk, so that work
// the player did not ask to wait for (the next release prepared while the game
// runs) takes only what the game leaves. Threads this thread starts afterwards
// inherit it. False with errno set when the system refused a part of it; the work
// may go on at normal priority.
bool enterBackgroundPriority();

// Atomic rename that fails with EEXIST instead of replacing an existing target.
// False with errno set on any failure.
bool renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the download-quarantine mark of one entry, without following a link.
// Errors are ignored: an entry without the mark is the common case.
void clearQuarantineAttribute(const std::filesystem::path& entry);

// Marks an entry as downloaded (what a browser does); used by tests and tools.
bool setQuarantineAttribute(const std::filesystem::path& entry);
bool hasQuarantineAttribute(const std::filesystem::path& entry);

// The name a player knows the volume holding `path` by ("Macintosh HD", a
// removable disk's label), for messages. Never empty.
std::string volumeName(const std::filesystem::path& path);

// The operating system's product version, such as "14.2" or "12". Empty when unknown.
std::string osVersion();
// Test seam: replaces what osVersion() returns until reset with std::nullopt.
void setOsVersionForTesting(std::optional<std::string> version);

// Opens an app as a new instance, passing HOME (when set and not empty) and the
// arguments. Returns the exit status of the system's opener: 0 when the app started.
int openNewInstance(const std::filesystem::path& app, const std::vector<std::string>& arguments);

// Asks the system to bring the instance of an app to the front; best effort.
void bringToFront(pid_t pid);

struct RunningApplication {
    pid_t pid = 0;
    // The app folder ("….app") that holds the process's executable.
    std::filesystem::path bundle;
    // The process runs this program's updater executable.
    bool isUpdater = false;
};

// The regular, fully started applications of this user's session.
std::vector<RunningApplication> runningApplications();

// How the system shows apps and folders to a player: the window words its hints and
// picks its install flow from these.
struct Conventions {
    // The name players know the system by, for the window's footer.
    const char* name = "";
    // An app is a folder the player sees, moves and picks as one item ("the game app").
    bool appsAreBundles = false;
    // The downloaded launcher becomes the game where it lies: the install location is
    // the launcher's own folder, which must therefore be writable.
    bool installsInPlace = false;
};
Conventions conventions();

}  // namespace bwd::os
