/*
 * Computes a SHA-256 on a worker thread that follows the length the writer announces. advance()
 * raises that length, run() reads up to it, and finish() sets the end and waits for done_. One
 * condition variable signals both ways, so each wait tests its own predicate.
 */
#include "net/trailing_hash.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "fs/hash.hpp"

namespace bwd {

TrailingHash::TrailingHash(const std::filesystem::path& file)
    : fd_(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) {
    if (!fd_) {
        done_ = true;  // nothing to read: finish() reports an empty digest
        return;
    }
    thread_ = std::thread([this] { run(); });
}

TrailingHash::~TrailingHash() {
    {
        std::lock_guard lock(mutex_);
        // The worker tests this only between batches, so the join may wait for the current one.
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void TrailingHash::advance(std::uint64_t length) {
    {
        std::lock_guard lock(mutex_);
        if (length <= written_) return;
        written_ = length;
    }
    changed_.notify_all();
}

std::string TrailingHash::finish(std::uint64_t length) {
    std::unique_lock lock(mutex_);
    if (!done_) {
        // Covers last bytes that advance() never announced.
        written_ = std::max(written_, length);
        final_ = length;
        finishing_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return done_; });
    }
    return final_ == length ? digest_ : std::string();
}

void TrailingHash::run() {
    constexpr std::size_t chunkSize = 1 << 20;
    std::vector<unsigned char> buffer(chunkSize);
    Sha256 hash;
    std::uint64_t hashed = 0;
    bool failed = false;
    std::unique_lock lock(mutex_);
    while (true) {
        // The last condition wakes the worker with nothing left to read, as for length 0.
        changed_.wait(lock, [&] { return stopping_ || written_ > hashed || (finishing_ && hashed >= final_); });
        if (stopping_) break;
        if (finishing_ && hashed >= final_) {
            // Bytes hashed past final_ cannot be taken back, so the digest then stays empty.
            if (!failed && hashed == final_) digest_ = hash.finishHex();
            break;
        }
        // Reading to a snapshot lets the writer call advance() without waiting for the disk.
        const std::uint64_t target = written_;
        lock.unlock();
        while (hashed < target && !failed) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize, target - hashed));
            const ssize_t n = ::pread(fd_.get(), buffer.data(), want, static_cast<off_t>(hashed));
            if (n < 0 && errno == EINTR) continue;
            // Zero means the file ends before the announced length.
            if (n <= 0) {
                failed = true;
                break;
            }
            hash.update(buffer.data(), static_cast<std::size_t>(n));
            hashed += static_cast<std::uint64_t>(n);
        }
        lock.lock();
        if (failed) break;
    }
    // Set on failure too, or finish() would wait forever.
    done_ = true;
    lock.unlock();
    changed_.notify_all();
}

}  // namespace bwd
