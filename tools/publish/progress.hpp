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
    // The same for a transfer of many files: bytes and files, with the speed since
    // the first report and the time left at that speed.
    void update(std::uint64_t done, std::uint64_t total, std::uint64_t filesDone, std::uint64_t filesTotal);
    // Ends the line with the final figures.
    void finish();

private:
    void print();

    std::string action_;
    bool terminal_;
    bool shown_ = false;
    bool finished_ = false;
    std::uint64_t done_ = 0;
    std::uint64_t total_ = 0;
    bool files_ = false;
    std::uint64_t filesDone_ = 0;
    std::uint64_t filesTotal_ = 0;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point last_;
};

// 1536 bytes as "1.5 KiB", and so on.
std::string byteCount(std::uint64_t bytes);
// A duration as "42 s", "3 min 05 s" or "1 h 02 min".
std::string durationText(double seconds);

}  // namespace bwd::publish
