#include "progress.hpp"

#include <unistd.h>

#include <cstdio>

namespace bwd::publish {

namespace {

using Clock = std::chrono::steady_clock;

Clock::duration interval(bool terminal) {
    return terminal ? std::chrono::milliseconds(100) : std::chrono::seconds(2);
}

}  // namespace

std::string byteCount(std::uint64_t bytes) {
    static const char* const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    char text[48];
    if (unit == 0) std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    else std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

ConsoleProgress::ConsoleProgress(std::string action)
    : action_(std::move(action)), terminal_(::isatty(STDERR_FILENO) == 1), last_(Clock::now()) {}

ConsoleProgress::~ConsoleProgress() {
    // An interrupted line must not run into the error message that follows.
    if (shown_ && terminal_ && !finished_) std::fputc('\n', stderr);
}

void ConsoleProgress::update(std::uint64_t done, std::uint64_t total) {
    done_ = done;
    total_ = total;
    const auto now = Clock::now();
    if (now - last_ < interval(terminal_)) return;
    last_ = now;
    print(done, total);
}

void ConsoleProgress::finish() {
    if (!shown_) return;  // quick work needs no progress line
    print(done_, total_);
    if (terminal_) std::fputc('\n', stderr);
    finished_ = true;
}

void ConsoleProgress::print(std::uint64_t done, std::uint64_t total) {
    const int percent = total == 0 ? 100 : static_cast<int>(static_cast<double>(done) * 100 / static_cast<double>(total));
    std::fprintf(stderr, "%s%s %s / %s (%d%%)%s", terminal_ ? "\r" : "", action_.c_str(), byteCount(done).c_str(),
                 byteCount(total).c_str(), percent, terminal_ ? "\x1b[K" : "\n");
    std::fflush(stderr);
    shown_ = true;
}

}  // namespace bwd::publish
