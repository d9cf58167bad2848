#include "fs/safe_open.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace bwd {

UniqueFd openRegularFile(const std::filesystem::path& path, AtLink atLink) {
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (atLink == AtLink::Refuse ? O_NOFOLLOW : 0);
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd) return fd;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return {};
    if (!S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return {};
    }
    // Reads of a regular file never wait anyway; clearing the flag keeps every
    // reader's loop the ordinary one.
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return {};
    return fd;
}

}  // namespace bwd
