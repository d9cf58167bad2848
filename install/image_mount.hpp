#pragma once

// Makes an installer image's content readable as a folder, and removes it again:
// what mounting and detaching a disk image do where the system has no disk-image
// tool of its own. The content is unpacked, so the unpack itself keeps to the
// limits the installation applies to the app, before anything reaches the disk.

#include <cstdint>
#include <filesystem>
#include <string>

#include "fs/hash.hpp"

namespace bwd {

struct ImageLimits {
    // Top-level item of the image to unpack; nothing else of the image is written.
    std::string root;
    // Most entries below the root (files, folders and links together).
    std::uint64_t maxEntries = 0;
    // Most bytes of regular files in all.
    std::uint64_t maxBytes = 0;
};

// Unpacks the item `limits.root` of the image into the empty folder mountPoint.
// Refuses with the installer's own messages an unsafe path, more entries or bytes
// than allowed, a special file, and an absolute link or one whose target climbs
// out of the root (judged as text, through the image's other links). Throws "The
// game installer could not be opened." for an unreadable image. progress hears
// `status` now and then, so the window stays responsive.
void attachImage(const std::filesystem::path& image, const std::filesystem::path& mountPoint,
                 const ImageLimits& limits, const TextProgress& progress, const std::string& status);

// Removes what attachImage left at mountPoint (also after a crash). False when it
// could not be removed.
bool detachImage(const std::filesystem::path& mountPoint) noexcept;

}  // namespace bwd
