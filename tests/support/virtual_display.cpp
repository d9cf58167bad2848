#include "support/virtual_display.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace bwd::testing {

VirtualDisplay::VirtualDisplay(int width, int height) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const std::string geometry = std::to_string(width) + "x" + std::to_string(height) + "x24";
    server_ = std::make_unique<Child>([&] {
        ::close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        // -displayfd: the server picks a free display and writes its number when ready.
        // -noreset: by default the server resets when its last client leaves, and a
        // window opened during the reset fails with "x11 not available". A test's
        // windows come and go (a launcher hands off to its helper, which opens its own
        // window), so the last client often leaves just before the next one connects.
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", geometry.c_str(), "-nolisten", "tcp",
                 "-noreset", static_cast<char*>(nullptr));
        return 97;
    });
    ::close(fds[1]);
    char buffer[32] = {};
    std::size_t got = 0;
    for (ssize_t n; got < sizeof buffer - 1 && (n = ::read(fds[0], buffer + got, sizeof buffer - 1 - got)) > 0;) {
        got += static_cast<std::size_t>(n);
        if (buffer[got - 1] == '\n') break;
    }
    ::close(fds[0]);
    if (got > 0) display_ = ":" + std::string(buffer, got - (buffer[got - 1] == '\n' ? 1 : 0));
}

VirtualDisplay::~VirtualDisplay() {
    if (server_) server_->kill(SIGTERM);
}

}  // namespace bwd::testing
