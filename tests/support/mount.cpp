/*
 * Mounts a tmpfs or a bind mount in a constructor and detaches it in the destructor, turning a
 * failed mount call into a filesystem_error. The tmpfs constructors delegate to one that keeps the
 * option string, because setReadOnly hands it to the kernel again on a remount. ReadOnlyMount
 * builds on that: it fills the folder first and then remounts it.
 */
#include "support/mount.hpp"

#include <sys/mount.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace bwd::testing {
namespace fs = std::filesystem;

namespace {

constexpr const char* tmpfsOptions = "size=16m,mode=0755";

void check(int result, const char* what, const fs::path& at) {
    if (result != 0) throw fs::filesystem_error(what, at, std::error_code(errno, std::system_category()));
}

}  // namespace

ScopedMount::ScopedMount(const fs::path& at) : ScopedMount(at, 0, tmpfsOptions) {}

ScopedMount::ScopedMount(const fs::path& at, std::uint64_t bytes)
    : ScopedMount(at, 0, "size=" + std::to_string(bytes) + ",mode=0755") {}

ScopedMount::ScopedMount(const fs::path& at, unsigned long flags, std::string options)
    : at_(at), options_(std::move(options)) {
    fs::create_directories(at);
    check(::mount("tmpfs", at.c_str(), "tmpfs", flags, options_.c_str()), "mount tmpfs (tests need root)", at);
}

ScopedMount ScopedMount::noExec(const fs::path& at) { return ScopedMount(at, MS_NOEXEC, "size=512m"); }

ScopedMount::ScopedMount(const fs::path& from, const fs::path& at) : at_(at), bind_(true) {
    fs::create_directories(at);
    check(::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), "bind mount", at);
}

// MNT_DETACH lets the unmount succeed while something still has files open there.
ScopedMount::~ScopedMount() { ::umount2(at_.c_str(), MNT_DETACH); }

void ScopedMount::setReadOnly(bool readOnly) {
    // With MS_BIND the remount changes this mount point alone; without it the flags would go to
    // the file system that the source folder also lives on.
    unsigned long flags = MS_REMOUNT | (bind_ ? MS_BIND : 0) | (readOnly ? MS_RDONLY : 0);
    check(::mount(nullptr, at_.c_str(), nullptr, flags, bind_ ? nullptr : options_.c_str()), "remount", at_);
}

ReadOnlyMount::ReadOnlyMount(const fs::path& at, const std::function<void(const fs::path&)>& fill) : mount_(at) {
    if (fill) fill(at);
    mount_.setReadOnly(true);
}

}  // namespace bwd::testing
