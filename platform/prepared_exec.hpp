#pragma once

// A program with its arguments, made ready for exec before a fork. Between fork and
// exec a child may only make async-signal-safe calls, so everything it needs (the
// argument vector, the folder it starts in) is built here by the parent and the
// child only reads it.

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace bwd::os {

class PreparedExec {
public:
    PreparedExec(const std::filesystem::path& program, const std::vector<std::string>& arguments)
        : texts_{program.string()}, folder_(program.parent_path().string()) {
        texts_.insert(texts_.end(), arguments.begin(), arguments.end());
        for (auto& text : texts_) argv_.push_back(text.data());
        argv_.push_back(nullptr);
    }
    // argv_ points into texts_.
    PreparedExec(const PreparedExec&) = delete;
    PreparedExec& operator=(const PreparedExec&) = delete;

    // The null-terminated argument vector, for exec and posix_spawn.
    char* const* argv() const { return argv_.data(); }

    // In the child: starts the program in its own folder. When that fails, errno is
    // written to reportFd (unless it is -1) so that the parent can tell, and the
    // child ends with status 127, as a shell's child does for a missing program.
    [[noreturn]] void execInOwnFolder(int reportFd) const noexcept {
        if (::chdir(folder_.c_str()) == 0) ::execv(argv_[0], argv_.data());
        if (reportFd >= 0) {
            const int error = errno;
            (void)!::write(reportFd, &error, sizeof error);
        }
        _exit(127);
    }

private:
    std::vector<std::string> texts_;
    std::string folder_;
    std::vector<char*> argv_;
};

// In the parent, once the child's copy of the report pipe's write end is the only
// one left open: the errno of a failed exec, or 0 when the program started (the
// pipe, closed on exec, then ends without a word).
inline int execFailure(int reportReadFd) {
    int error = 0;
    ssize_t got;
    do {
        got = ::read(reportReadFd, &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    return got > 0 ? (error != 0 ? error : ENOEXEC) : 0;
}

}  // namespace bwd::os
