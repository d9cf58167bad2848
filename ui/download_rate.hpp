#pragma once

// How fast a download goes and how long it has left, as the progress display tells
// them: over a window of seconds long enough that a link which stops and starts
// reads as its real pace, not as its latest burst or stall.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace bwd {

// The speed of one download attempt from samples of (time, bytes done): the bytes
// of the last `window` seconds over that time. Samples closer than `minimumGap` to
// the last one taken are skipped, so a flood of reports weighs no more than a
// steady trickle.
class DownloadRate {
public:
    // Long enough to hold a burst and the stall after it on a link that stops and
    // starts every few seconds.
    static constexpr double window = 10.0;
    static constexpr double minimumGap = 0.25;
    // Seconds of samples before the speed is worth telling.
    static constexpr double settling = 1.0;
    // A recent speed below this share of the attempt's average has collapsed (a
    // stall, not the link's pace): the time left is then reckoned from the average.
    static constexpr double collapsed = 0.5;

    // `at` in seconds on a steady clock. A sample earlier than the last one, or with
    // fewer bytes done (another download), starts the estimate over from it.
    void sample(double at, std::uint64_t done);
    void reset() { *this = DownloadRate(); }
    // Bytes a second over the window, once `settling` seconds of samples have been seen.
    std::optional<double> bytesPerSecond() const;
    // Bytes a second since the attempt's first sample, after the same settling.
    std::optional<double> averageBytesPerSecond() const;
    // Seconds until `total` bytes are done: at the recent speed, or at the average
    // since the attempt started when the recent speed collapsed; none while both are
    // unknown or zero.
    std::optional<double> secondsLeft(std::uint64_t total) const;

private:
    struct Sample {
        double at;
        std::uint64_t done;
    };
    std::optional<Sample> first_;
    // The samples of the window, oldest first; the oldest is the last one taken at or
    // before the window's start, so the speed covers the whole window once it can.
    std::deque<Sample> recent_;
};

// Every speed the player reads: the one size format per second ("4.2 MiB/s",
// "850.0 KiB/s", "512 bytes/s").
std::string speedText(double bytesPerSecond);
// "a few seconds left", "about 40 seconds left" (in tens, rounded up), "about a
// minute left", "about 2 minutes left", "about an hour left", "about 3 hours left".
std::string timeLeftText(double seconds);
// Whole percent of done in total, rounded down, so 100 means finished; a total of 0
// is finished.
int percentDone(std::uint64_t done, std::uint64_t total);

}  // namespace bwd
