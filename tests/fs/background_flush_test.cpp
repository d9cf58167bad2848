#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "fs/background_flush.hpp"

namespace {

// Counts the flushes it is asked for and lets a test wait for them.
class Flushes {
public:
    std::function<void()> counter(bool failing = false) {
        return [this, failing] {
            {
                const std::lock_guard lock(mutex_);
                ++count_;
            }
            changed_.notify_all();
            if (failing) throw std::runtime_error("Cannot flush staged file.");
        };
    }
    void waitFor(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return count_ >= count; });
    }
    int count() {
        const std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

TEST(BackgroundFlush, FlushesOnlyOnceEnoughBytesAreWrittenAndNeverMoreOftenThanThat) {
    Flushes flushes;
    {
        bwd::BackgroundFlush flush(100, flushes.counter());
        flush.written(99);
        flush.written(0);
    }
    EXPECT_EQ(flushes.count(), 0) << "99 bytes of 100 are no reason to flush, not even when it stops";

    {
        bwd::BackgroundFlush flush(100, flushes.counter());
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t)
            writers.emplace_back([&] {
                for (int i = 0; i < 1000; ++i) flush.written(1);
            });
        for (std::thread& writer : writers) writer.join();
        flushes.waitFor(1);
    }
    EXPECT_LE(flushes.count(), 4000 / 100);
}

TEST(BackgroundFlush, AFailedFlushIsLeftForTheFinalOneAndLaterFlushesStillRun) {
    Flushes flushes;
    bwd::BackgroundFlush flush(10, flushes.counter(/*failing=*/true));
    flush.written(10);
    flushes.waitFor(1);
    flush.written(25);
    flushes.waitFor(2);
}

}  // namespace
