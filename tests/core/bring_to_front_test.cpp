// Bringing a running instance to the front, on a real X server: a second start asks
// the first instance to come forward, and its window, covered by another, is raised
// above it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "support/child.hpp"
#include "support/virtual_display.hpp"

namespace bwd {
namespace {

using testing::Child;

// What a command printed.
std::string outputOf(const std::string& command) {
    std::string text;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return text;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, got);
    ::pclose(pipe);
    return text;
}

// The top-level windows of the display, lowest first, as X stacks them (xwininfo
// lists the topmost first).
std::vector<unsigned long> stacking() {
    std::vector<unsigned long> windows;
    std::istringstream lines(outputOf("xwininfo -root -children"));
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find("0x");
        if (at != std::string::npos && line.find_first_not_of(' ') == at)
            windows.push_back(std::stoul(line.substr(at), nullptr, 16));
    }
    std::reverse(windows.begin(), windows.end());
    return windows;
}

// Where the window of a process stands among the top-level windows: waits until
// the process shows one (xdotool's --sync waits for the window itself).
std::ptrdiff_t heightOf(pid_t pid) {
    std::istringstream ids(outputOf("xdotool search --sync --all --onlyvisible --pid " + std::to_string(pid) + " --name ''"));
    const std::vector<unsigned long> order = stacking();
    for (std::string id; std::getline(ids, id);) {
        if (id.empty()) continue;
        const auto found = std::find(order.begin(), order.end(), std::stoul(id));
        if (found != order.end()) return found - order.begin();
    }
    return -1;
}

TEST(BringToFront, RaisesTheInstancesWindowAboveTheOneCoveringIt) {
    const testing::VirtualDisplay display(400, 300);
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", display.name().c_str(), 1);
    const auto window = [] {
        ::execl(BWD_X_WINDOW, BWD_X_WINDOW, "10", "10", static_cast<char*>(nullptr));
        return 127;
    };
    Child instance(window);
    ASSERT_GE(heightOf(instance.pid()), 0) << "the instance shows no window";
    Child cover(window);
    ASSERT_GT(heightOf(cover.pid()), heightOf(instance.pid())) << "a window shown later starts above";

    os::bringToFront(instance.pid());
    EXPECT_GT(heightOf(instance.pid()), heightOf(cover.pid()));
    cover.kill(SIGKILL);
    instance.kill(SIGKILL);
}

}  // namespace
}  // namespace bwd
