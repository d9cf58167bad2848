#pragma once

// Opening a file the player controls (anything inside the game's folder) for
// reading. Between the moment a file was looked at and the moment it is opened it
// may have become a FIFO, a socket or a device: an ordinary open of a FIFO waits
// for a writer that never comes, and a device may be read forever. So the open
// never waits (O_NONBLOCK) and the descriptor is kept only for a regular file.

#include <filesystem>

#include "platform/unique_fd.hpp"

namespace bwd {

// Whether a link at the path's last component is followed or refused.
enum class AtLink { Follow, Refuse };

// A descriptor of the regular file at `path`, open for reading and blocking reads
// (the non-blocking flag only guards the open). Returns an empty owner with errno
// set when the open fails, and with errno EINVAL when something other than a
// regular file is there; with AtLink::Refuse a link there fails with ELOOP.
UniqueFd openRegularFile(const std::filesystem::path& path, AtLink atLink);

}  // namespace bwd
