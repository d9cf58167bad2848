// Background priority as the system sees it: the lowered thread, and a thread it
// starts, run at the lowest CPU share and in the idle disk class; the rest of the
// process keeps its priority.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/platform.hpp"

namespace bwd {
namespace {

struct Priority {
    int nice = 0;
    int ioClass = 0;
};

Priority priorityOfThisThread() {
    const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    Priority priority;
    priority.nice = ::getpriority(PRIO_PROCESS, thread);
    const long io = ::syscall(SYS_ioprio_get, 1 /* one thread */, static_cast<int>(thread));
    priority.ioClass = io < 0 ? -1 : static_cast<int>(io >> 13);
    return priority;
}

constexpr int idleClass = 3;

TEST(BackgroundPriority, LowersTheCallingThreadAndTheThreadsItStarts) {
    const Priority before = priorityOfThisThread();
    Priority lowered;
    Priority started;
    bool entered = false;
    std::thread background([&] {
        entered = os::enterBackgroundPriority();
        lowered = priorityOfThisThread();
        std::thread child([&] { started = priorityOfThisThread(); });
        child.join();
    });
    background.join();
    ASSERT_TRUE(entered) << std::strerror(errno);
    EXPECT_EQ(lowered.nice, 19);
    EXPECT_EQ(lowered.ioClass, idleClass);
    EXPECT_EQ(started.nice, 19) << "a thread started by the background thread";
    EXPECT_EQ(started.ioClass, idleClass) << "a thread started by the background thread";
    const Priority after = priorityOfThisThread();
    EXPECT_EQ(after.nice, before.nice) << "the rest of the process keeps its priority";
    EXPECT_EQ(after.ioClass, before.ioClass) << "the rest of the process keeps its priority";
}

}  // namespace
}  // namespace bwd
