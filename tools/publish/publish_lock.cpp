/*
 * Locks a hidden file with flock through an open descriptor, so a file left by an ended run blocks
 * nobody.
 */
#include "publish_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <stdexcept>

namespace bwd::publish {

PublishLock::PublishLock(const std::filesystem::path& folder) {
    const std::filesystem::path file = folder / ".publish.lock";
    // O_CLOEXEC keeps an exec'd program from inheriting the descriptor and prolonging the lock.
    fd_ = UniqueFd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd_) throw std::runtime_error("Cannot open " + file.string());
    // LOCK_NB fails at once instead of waiting.
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0)
        throw std::runtime_error("Another publication into " + folder.string() + " is running.");
}

}  // namespace bwd::publish
