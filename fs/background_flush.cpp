#include "fs/background_flush.hpp"

namespace bwd {

BackgroundFlush::BackgroundFlush(std::uint64_t every, std::function<void()> flush)
    : every_(every), flush_(std::move(flush)), thread_([this] { run(); }) {}

BackgroundFlush::~BackgroundFlush() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void BackgroundFlush::written(std::uint64_t bytes) {
    bool due = false;
    {
        const std::lock_guard lock(mutex_);
        unflushed_ += bytes;
        due = unflushed_ >= every_;
    }
    if (due) wake_.notify_one();
}

void BackgroundFlush::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stopping_ || unflushed_ >= every_; });
        if (stopping_) return;
        unflushed_ = 0;  // one flush takes whatever was written before it
        lock.unlock();
        try {
            flush_();
        } catch (...) {
            // The writer's own final flush meets the same fault and reports it.
        }
        lock.lock();
    }
}

}  // namespace bwd
