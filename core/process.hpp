#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace bwd {

// Runs a program (no search of PATH) with the arguments, in the program's own
// folder, with this process's environment. When waiting, returns its exit code,
// 1 when a signal ended it and 127 when it could not be started; otherwise starts
// it in a session of its own, so that it outlives this process, and returns 0 once
// it runs, or 127 when it could not be started (a folder that does not exist, a
// volume that allows no programs).
int process(const std::filesystem::path& program, const std::vector<std::string>& arguments, bool wait);

// Opens an app as a new instance with HOME and the arguments. True when the system
// reported that it started.
bool launchApplication(const std::filesystem::path& app, const std::vector<std::string>& arguments);

// Removes the download-quarantine mark from a path and everything below it.
void clearQuarantine(const std::filesystem::path& path);

// Waits up to 10 s (100 steps of 100 ms) for a process to end; 0 means there is
// none to wait for, and neither is a number above every process id (it would name
// a group of processes, or all of them, once converted). A process this user may
// not signal counts as ended. Throws "Launcher did not close." when it is still there.
void waitParent(unsigned long pid);
// The same, waiting out each step with `pause` instead of sleeping (tests record
// the steps instead of spending the ten seconds).
void waitParent(unsigned long pid, const std::function<void(std::chrono::milliseconds)>& pause);

}  // namespace bwd
