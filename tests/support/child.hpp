#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>

namespace bwd::testing {

// A forked child process running a function; its exit status is the function's
// result (or 99 when it threw). The destructor kills and reaps a child still running,
// so a failing test never leaves one behind.
class Child {
public:
    explicit Child(const std::function<int()>& body);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // Waits for the end and returns the raw wait status.
    int wait();
    // Exit code, or -signal when a signal ended it.
    int exitCode();
    void kill(int signal);

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

}  // namespace bwd::testing
