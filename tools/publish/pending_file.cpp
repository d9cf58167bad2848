/*
 * Replaces a file in one step. The bytes go to a hidden temporary file in the target's own folder,
 * and commit renames it over the target, so a reader sees either the old file or the whole new
 * one. If anything throws before that rename, the destructor removes the temporary file.
 */
#include "pending_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace bwd::publish {
namespace fs = std::filesystem;

void writeAll(int fd, const char* data, std::size_t size, const fs::path& file) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("Cannot write " + file.string());
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

PendingFile::PendingFile(const fs::path& target) : target_(target) {
    // The same folder means the same file system, which rename needs. mkostemp writes the chosen
    // name over the X's, so pattern then holds the real path.
    std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    fd_ = UniqueFd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd_) throw std::runtime_error("Cannot write " + target.string());
    temporary_ = pattern;
}

PendingFile::~PendingFile() {
    std::error_code ignored;  // only a file that was never committed is left to remove
    if (!temporary_.empty()) fs::remove(temporary_, ignored);
}

void PendingFile::commit(bool flush) {
    // mkostemp creates the file with mode 0600, hence the fchmod. The result of close counts too,
    // since some file systems report a failed write only there.
    if (::fchmod(fd_.get(), 0644) != 0 || (flush && ::fsync(fd_.get()) != 0) || fd_.close() != 0)
        throw std::runtime_error("Cannot write " + target_.string());
    fs::rename(temporary_, target_);
    temporary_.clear();
}

void writePublished(const fs::path& target, const std::string& text) {
    PendingFile file(target);
    writeAll(file.fd(), text.data(), text.size(), target);
    file.commit();
}

}  // namespace bwd::publish
