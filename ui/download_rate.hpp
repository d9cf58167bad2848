#pragma once

// How fast a download goes and how long it has left, as the progress display tells
// them: smoothed over a few seconds, so that the figures move at a reading pace.

#include <cstdint>
#include <optional>
#include <string>

namespace bwd {

// The speed of one download from samples of (time, bytes done), as an exponential
// moving average with a time constant of `smoothing` seconds. Samples closer than
// `minimumGap` to the last one taken are skipped, so a flood of reports weighs no
// more than a steady trickle.
class DownloadRate {
public:
    static constexpr double smoothing = 3.0;
    static constexpr double minimumGap = 0.25;
    // Seconds of samples before the speed is worth telling.
    static constexpr double settling = 1.0;

    // `at` in seconds on a steady clock. A sample earlier than the last one, or with
    // fewer bytes done (another download), starts the estimate over from it.
    void sample(double at, std::uint64_t done);
    void reset() { *this = DownloadRate(); }
    // Bytes a second, once `settling` seconds of samples have been seen.
    std::optional<double> bytesPerSecond() const;
    // Seconds until `total` bytes are done at that speed; none while it is unknown
    // or zero.
    std::optional<double> secondsLeft(std::uint64_t total) const;

private:
    std::optional<double> lastAt_;
    std::uint64_t lastDone_ = 0;
    double rate_ = 0;
    double observed_ = 0;
};

// "4.2 MiB/s" from 1000 KiB/s on, "850 KiB/s" below.
std::string speedText(double bytesPerSecond);
// "a few seconds left", "about 40 seconds left" (in tens, rounded up), "about a
// minute left", "about 2 minutes left", "about an hour left", "about 3 hours left".
std::string timeLeftText(double seconds);
// Whole percent of done in total, rounded down, so 100 means finished; a total of 0
// is finished.
int percentDone(std::uint64_t done, std::uint64_t total);

}  // namespace bwd
