#include "fs/copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "fs/fd.hpp"
#include "platform/platform.hpp"

namespace bwd {
namespace fs = std::filesystem;

void cloneOrCopy(const fs::path& from, const fs::path& to, Flush flush) {
    if (!os::cloneFile(from, to)) fs::copy_file(from, to);
    if (flush == Flush::Later) return;
    UniqueFd fd(::open(to.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) throw std::runtime_error("Cannot flush staged file.");
}

void moveTreeNew(const fs::path& from, const fs::path& to) {
    if (!os::renameNoReplace(from, to))
        throw std::runtime_error("Cannot install there. Choose an unused writable location.");
}

bool sameVolume(const fs::path& a, const fs::path& b) {
    struct stat first {}, second {};
    if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0)
        throw std::runtime_error("Cannot check installation disk space.");
    return first.st_dev == second.st_dev;
}

void syncFileSystem(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || ::syncfs(fd.get()) != 0) throw std::runtime_error("Cannot flush staged file.");
}

}  // namespace bwd
