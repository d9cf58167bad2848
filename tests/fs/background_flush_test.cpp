#include <gtest/gtest.h>

#include <chrono>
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
    // Waits until `count` flushes ran; false when they did not come within a minute
    // (a flush thread that stopped early must fail the test, not hang it).
    bool waitFor(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return count_ >= count; });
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
        EXPECT_TRUE(flushes.waitFor(1)) << "4000 bytes with a step of 100 flush at least once";
    }
    EXPECT_LE(flushes.count(), 4000 / 100);
}

TEST(BackgroundFlush, AFailedFlushIsLeftForTheFinalOneAndLaterFlushesStillRun) {
    Flushes flushes;
    bwd::BackgroundFlush flush(10, flushes.counter(/*failing=*/true));
    flush.written(10);
    ASSERT_TRUE(flushes.waitFor(1)) << "the first step flushes";
    flush.written(25);
    EXPECT_TRUE(flushes.waitFor(2)) << "a failed flush does not stop the flushes of later steps";
}

}  // namespace
