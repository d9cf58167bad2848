#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace bwd {

// Runs `flush` on its own thread each time another `every` bytes have been written,
// so that the disk takes a growing tree while later files are still being made,
// instead of all of it in one flush at the end. It vouches for nothing: the writer
// still flushes once more before it relies on the data, so a failed early flush is
// ignored and left for that one to report.
class BackgroundFlush {
public:
    BackgroundFlush(std::uint64_t every, std::function<void()> flush);
    // Waits for a flush in progress, then stops; bytes not yet flushed stay so.
    ~BackgroundFlush();
    BackgroundFlush(const BackgroundFlush&) = delete;
    BackgroundFlush& operator=(const BackgroundFlush&) = delete;

    // Counts bytes just written; callable from any thread.
    void written(std::uint64_t bytes);

private:
    void run();

    const std::uint64_t every_;
    const std::function<void()> flush_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t unflushed_ = 0;
    bool stopping_ = false;
    std::thread thread_;  // last: started once everything it reads exists
};

}  // namespace bwd
