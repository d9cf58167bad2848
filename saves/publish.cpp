// Publishing a saved game.
//
// A save must never be seen half-written under its own name, and a save already
// there must never be replaced, even when the process dies at any point or a second
// launcher seeds the same folder at the same time. So, in this order:
//  1. The bytes go to a temporary name of our own (".save-import-<tick>-<name>"),
//     created exclusively, so two processes never write into the same file.
//  2. The temporary file gets the modification time of the file it was copied from,
//     read from the open descriptor after the copy (later seedings choose between
//     copies by that time; a file swapped in at the path meanwhile must not lend
//     its time to these bytes), and is fsynced: its content is on disk before any
//     name points at it.
//  3. link(temporary, name) is the commit point. Unlike a rename it never replaces
//     an existing name; EEXIST means another process published this file first,
//     from the same source, so it counts as success.
//  4. The temporary name is removed. A crash before this leaves only a name that
//     starts with ".save-import-", never a partial save.

#include "saves/publish.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/unique_fd.hpp"
#include "saves/save_names.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

// Removes the temporary file this process created, whatever way the step ends.
class TemporaryFile {
public:
    explicit TemporaryFile(fs::path path) : path_(std::move(path)) {}
    ~TemporaryFile() {
        std::error_code ignored;  // a leftover temporary name never shadows a save
        fs::remove(path_, ignored);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool copyBytes(int from, int to) {
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!writeAll(to, buffer.data(), static_cast<std::size_t>(n))) return false;
    }
}

std::string temporaryName(const std::string& name) {
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    return std::string(temporaryPrefix) + std::to_string(ticks) + "-" + name;
}

}  // namespace

void publish(const fs::path& file, const fs::path& saves) {
    const std::string name = file.filename().string();
    const fs::path dest = saves / name;
    const fs::file_status existing = fs::symlink_status(dest);
    if (fs::is_symlink(existing)) throw std::runtime_error("Unsafe saved-game file.");
    if (fs::exists(existing)) return;

    // The source was a regular file when it was listed; O_NOFOLLOW keeps a link
    // swapped in since then from being followed.
    bwd::UniqueFd source(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!source || ::fstat(source.get(), &info) != 0 || !S_ISREG(info.st_mode))
        throw std::runtime_error("Could not copy saved game.");

    // Two processes can read the same tick; the exclusive create then makes the
    // second pick a new name instead of sharing (or later deleting) the first's file.
    std::optional<TemporaryFile> temporary;
    bwd::UniqueFd target;
    while (!target) {
        fs::path candidate = saves / temporaryName(name);
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, info.st_mode & 0777);
        if (fd < 0) {
            if (errno != EEXIST) throw std::runtime_error("Could not copy saved game.");
            continue;
        }
        target = bwd::UniqueFd(fd);
        temporary.emplace(std::move(candidate));
    }

    if (!copyBytes(source.get(), target.get())) throw std::runtime_error("Could not copy saved game.");
    struct stat copied {};
    if (::fstat(source.get(), &copied) != 0) throw std::runtime_error("Could not copy saved game.");
    const struct timespec times[2] = {{0, UTIME_OMIT}, copied.st_mtim};
    if (::futimens(target.get(), times) != 0) throw std::runtime_error("Could not copy saved game.");
    if (::fsync(target.get()) != 0) throw std::runtime_error("Could not flush saved game.");
    // A failed close after a good fsync cannot lose data that is already on disk.
    (void)target.close();

    if (::linkat(AT_FDCWD, temporary->path().c_str(), AT_FDCWD, dest.c_str(), 0) != 0) {
        const int error = errno;
        if (error != EEXIST)
            throw fs::filesystem_error("Could not publish saved game", dest, std::error_code(error, std::system_category()));
    }
}

}  // namespace bwd
