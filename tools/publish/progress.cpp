/*
 * Shows how far a long job has come on stderr and turns byte counts and durations into short text.
 * Each update stores the latest figures but prints only when enough time has passed since the last
 * line, so callers may report as often as they like. finish prints the stored figures once more,
 * if a line was shown before. The object holds plain fields without a lock, so calls on it must
 * not overlap.
 */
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
    // Stops at the last unit, so 2048 TiB stays "2048.0 TiB" instead of reading past the table.
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    char text[48];
    if (unit == 0) std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    else std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string durationText(double seconds) {
    // Rounds before choosing the form: 59.6 becomes 60 and prints as "1 min 00 s", never "60 s". A
    // negative duration counts as 0.
    const auto whole = static_cast<unsigned long long>(seconds < 0 ? 0 : seconds + 0.5);
    char text[48];
    if (whole < 60) std::snprintf(text, sizeof text, "%llu s", whole);
    else if (whole < 3600) std::snprintf(text, sizeof text, "%llu min %02llu s", whole / 60, whole % 60);
    else std::snprintf(text, sizeof text, "%llu h %02llu min", whole / 3600, whole / 60 % 60);
    return text;
}

// last_ starts at the construction time, so the first line waits a full interval and quick work
// prints nothing. It copies started_, which must stay declared before it.
ConsoleProgress::ConsoleProgress(std::string action)
    : action_(std::move(action)), terminal_(::isatty(STDERR_FILENO) == 1), started_(Clock::now()), last_(started_) {}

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
    print();
}

void ConsoleProgress::update(std::uint64_t done, std::uint64_t total, std::uint64_t filesDone,
                             std::uint64_t filesTotal) {
    // Set before the call below, which may print at once. It is never reset, so later lines keep
    // the file figures.
    files_ = true;
    filesDone_ = filesDone;
    filesTotal_ = filesTotal;
    update(done, total);
}

void ConsoleProgress::finish() {
    if (!shown_) return;  // quick work needs no progress line
    print();
    if (terminal_) std::fputc('\n', stderr);
    finished_ = true;
}

void ConsoleProgress::print() {
    const std::uint64_t done = done_, total = total_;
    // An empty job counts as complete, which also avoids dividing by zero. The fraction is cut
    // off, so 999 of 1000 shows 99%.
    const int percent = total == 0 ? 100 : static_cast<int>(static_cast<double>(done) * 100 / static_cast<double>(total));
    std::string rest;
    if (files_) {
        rest = ", " + std::to_string(filesDone_) + " / " + std::to_string(filesTotal_) + " files";
        const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
        // With no bytes done the speed would be 0 and the time left a division by it. Example: 50
        // of 200 MiB after 10 s gives 5.0 MiB/s and 30 s left. The test of done against total
        // below keeps the unsigned difference from wrapping.
        if (seconds >= 1 && done > 0) {
            const double speed = static_cast<double>(done) / seconds;
            rest += ", " + byteCount(static_cast<std::uint64_t>(speed)) + "/s";
            if (done < total) rest += ", " + durationText(static_cast<double>(total - done) / speed) + " left";
        }
    }
    // On a terminal the carriage return goes back over the old line and the escape sequence clears
    // what a longer one left behind.
    std::fprintf(stderr, "%s%s %s / %s (%d%%)%s%s", terminal_ ? "\r" : "", action_.c_str(), byteCount(done).c_str(),
                 byteCount(total).c_str(), percent, rest.c_str(), terminal_ ? "\x1b[K" : "\n");
    std::fflush(stderr);
    shown_ = true;
}

}  // namespace bwd::publish
