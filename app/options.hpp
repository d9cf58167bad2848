#pragma once

#include <string>
#include <vector>

namespace bwd {

// What the command line asks of this process.
struct Options {
    std::string root;
    // The process that must end before the installation is touched; 0 for none.
    unsigned long parent = 0;
    // The file to create once this process has taken over from a launcher.
    std::string ready;
    // "", "play", "update" or "repair" (check the game's files, and repair them if
    // the player agrees): an action to take without waiting for a click.
    std::string mode;
    bool automatic = false;
    // Only passed on to the cached helper.
    bool launch = false;
    bool handoff = false;
    bool rollback = false;
    bool quietStart = false;
};

// Reads the options from first to last; a later occurrence overrides an earlier one.
// Throws "Unknown updater argument." and "Missing argument.".
Options parseOptions(const std::vector<std::string>& arguments);

}  // namespace bwd
