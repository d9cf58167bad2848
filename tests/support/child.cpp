/*
 * Forks a process to run a function and reaps it at most once, keeping the status so that later
 * waits and signals never touch a pid the system may have given to another process.
 */
#include "support/child.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <stdexcept>

namespace bwd::testing {

Child::Child(const std::function<int()>& body) {
    // Empties the stdio buffers first, or both processes would print the same pending text.
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int code = 99;
        try {
            code = body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child: %s\n", e.what());
        }
        std::fflush(nullptr);
        // Skips the exit handlers and static destructors copied from the parent.
        _exit(code);
    }
}

Child::~Child() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        wait();
    }
}

int Child::wait() {
    if (reaped_) return status_;
    while (waitpid(pid_, &status_, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    }
    reaped_ = true;
    return status_;
}

int Child::exitCode() {
    int status = wait();
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return WEXITSTATUS(status);
}

void Child::kill(int signal) {
    if (!reaped_) ::kill(pid_, signal);
}

}  // namespace bwd::testing
