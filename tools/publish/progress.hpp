#pragma once

// Progress of long hashing and copying on the terminal: one line rewritten in place
// on a terminal, an occasional plain line otherwise (a log keeps its lines short).

#include <chrono>
#include <cstdint>
#include <string>

namespace bwd::publish {

class ConsoleProgress {
public:
    explicit ConsoleProgress(std::string action);
    ~ConsoleProgress();
    ConsoleProgress(const ConsoleProgress&) = delete;
    ConsoleProgress& operator=(const ConsoleProgress&) = delete;

    void update(std::uint64_t done, std::uint64_t total);
    // Ends the line with the final figures.
    void finish();

private:
    void print(std::uint64_t done, std::uint64_t total);

    std::string action_;
    bool terminal_;
    bool shown_ = false;
    bool finished_ = false;
    std::uint64_t done_ = 0;
    std::uint64_t total_ = 0;
    std::chrono::steady_clock::time_point last_;
};

// 1536 bytes as "1.5 KiB", and so on.
std::string byteCount(std::uint64_t bytes);

}  // namespace bwd::publish
