#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace bwd {

// The update session on the canonical installation root: owns the installation for
// its whole duration, shows the window and plays, updates or (with rollback)
// restores the previous version. mode "play" or "update" takes that action without
// waiting for a click. Returns the process exit code: the game's status when it
// started the game, 0 otherwise.
int run(const std::filesystem::path& root, bool automatic, bool rollback, std::string mode);

// The question before an update of the release version that downloads
// downloadBytes (none: it says there is nothing to download).
std::string updateQuestion(const std::string& version, std::uint64_t downloadBytes);
// The question before switching to the release version that was prepared while the
// game ran: nothing is downloaded.
std::string readyQuestion(const std::string& version);

}  // namespace bwd
