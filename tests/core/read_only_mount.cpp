/*
 * Mounts and remounts a tmpfs through mount(2), throwing with the system's error text when a step
 * is refused.
 */
#include "read_only_mount.hpp"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace bwd::testing {

ReadOnlyMount::ReadOnlyMount(const std::filesystem::path& at, const std::function<void(const std::filesystem::path&)>& fill)
    : at_(at) {
    std::filesystem::create_directories(at_);
    if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=8m,mode=0755") != 0)
        throw std::runtime_error("cannot mount a tmpfs (tests need root): " + std::string(std::strerror(errno)));
    try {
        if (fill) fill(at_);
        if (::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            throw std::runtime_error("cannot remount read-only: " + std::string(std::strerror(errno)));
    } catch (...) {
        ::umount2(at_.c_str(), MNT_DETACH);
        // A constructor that throws gets no destructor call, hence the unmount just before; an
        // exception from fill reaches the caller unchanged.
        throw;
    }
}

// MNT_DETACH takes the mount out of the tree even while a file in it is still open.
ReadOnlyMount::~ReadOnlyMount() { ::umount2(at_.c_str(), MNT_DETACH); }

void ReadOnlyMount::makeWritable() {
    // Remounting without MS_RDONLY is what drops the read-only state.
    if (::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT, nullptr) != 0)
        throw std::runtime_error("cannot remount writable: " + std::string(std::strerror(errno)));
}

}  // namespace bwd::testing
