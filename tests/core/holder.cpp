/*
 * Runs `take` in a child process and passes one character back through a pipe, '1' for held and
 * '0' for failed, so the constructor can wait for the answer.
 */
#include "holder.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace bwd::testing {

Holder::Holder(const std::function<std::shared_ptr<void>()>& take) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
    child_ = std::make_unique<Child>([&] {
        ::close(ready[0]);
        char answer = '0';
        std::shared_ptr<void> held;
        try {
            held = take();
            answer = '1';
        } catch (...) {
        }
        (void)!::write(ready[1], &answer, 1);
        // Returning would end the process and drop `held`, so a successful child sleeps until it
        // is killed.
        if (answer != '1') return 1;
        for (;;) ::pause();
    });
    ::close(ready[1]);
    // The parent's write end is closed by now, so a child that dies without answering gives end of
    // file: got is 0 and the constructor throws.
    char answer = '0';
    ssize_t got;
    do {
        got = ::read(ready[0], &answer, 1);
    } while (got < 0 && errno == EINTR);
    ::close(ready[0]);
    if (got != 1 || answer != '1') throw std::runtime_error("the holder could not take what it should hold");
}

void Holder::kill() {
    // Waiting after the signal makes sure the process is gone before a test looks at its locks.
    child_->kill(SIGKILL);
    child_->wait();
}

}  // namespace bwd::testing
