#pragma once

// An update without a window, for the programs that drive the update service the
// way a fleet of launchers would (the peer and object-store benchmarks, the
// object-store tests). It runs the launcher's own update sequence
// (`updateInstallation`, the one the window's session runs) and nothing else, so a
// change of those steps or of the content format reaches it without a change here.
// It asks nothing and shows nothing.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace bwd {

struct ClientFolders {
    std::filesystem::path root;   // the game app
    std::filesystem::path state;  // its update state: journal, installed record, stages
    std::filesystem::path cache;  // downloaded contents
};

struct HeadlessUpdate {
    bool wasInstalled = false;  // false: the game was installed fresh
    bool upToDate = false;      // the channel names the installed release: nothing done
    std::string fromVersion;    // the installed version before, when there was one
    std::string version;        // the version installed now, and its revision
    std::string revision;
    std::size_t filesKept = 0;  // files of the release taken from the installed game
    std::size_t files = 0;      // files of the release
    std::uint64_t downloadBytes = 0;  // what the update downloaded, as it travelled
};

// Brings the game at folders.root to the release the service at serviceUrl
// publishes, or installs it there when the folder does not exist. A switch that a
// previous run left halfway is finished or undone first, under the state folder's
// update lock, as the launcher does. Throws the library's errors.
HeadlessUpdate updateHeadless(const std::string& serviceUrl, const ClientFolders& folders);

}  // namespace bwd
