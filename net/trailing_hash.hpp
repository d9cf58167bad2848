#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "platform/unique_fd.hpp"

namespace bwd {

// Hashes a file that another thread is still appending to, reading it back from
// the start (from the page cache, where the bytes just went) on a thread of its
// own as far as the writer says it has written. When the transfer ends, the
// digest of the file's bytes is ready almost at once instead of after a second
// pass over a file that may be gigabytes long, and the hashing overlaps the
// network wait. The thread is joined when the object goes away.
class TrailingHash {
public:
    // Opens `file` for reading (no link followed) and starts the thread.
    explicit TrailingHash(const std::filesystem::path& file);
    ~TrailingHash();
    TrailingHash(const TrailingHash&) = delete;
    TrailingHash& operator=(const TrailingHash&) = delete;

    // The file holds at least `length` bytes that will not change any more.
    void advance(std::uint64_t length);
    // The SHA-256 of the file's first `length` bytes, once the writer has written
    // them all; empty when the file could not be read that far (the caller then
    // hashes it the ordinary way).
    std::string finish(std::uint64_t length);

private:
    void run();

    UniqueFd fd_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t written_ = 0;  // guarded by mutex_
    std::uint64_t final_ = 0;    // guarded by mutex_, valid when finishing_
    bool finishing_ = false;     // guarded by mutex_
    bool stopping_ = false;      // guarded by mutex_
    bool done_ = false;          // guarded by mutex_
    std::string digest_;         // guarded by mutex_, set when done_
    std::thread thread_;
};

}  // namespace bwd
