/*
 * Estimates a download's speed and remaining time from timestamped byte counts and words the
 * results for display. Sampling fills a sliding window and keeps the first sample; the queries
 * only read them, and the time left builds on both speeds. The first sample is set exactly when
 * the window is non-empty, so testing it also guards `recent_.back()`.
 */
#include "ui/download_rate.hpp"

#include <algorithm>
#include <cmath>

#include "core/size_text.hpp"

namespace bwd {

void DownloadRate::sample(double at, std::uint64_t done) {
    if (recent_.empty() || at < recent_.back().at || done < recent_.back().done) {
        *this = DownloadRate();
        first_ = Sample{at, done};
        recent_.push_back(*first_);
        return;
    }
    if (at - recent_.back().at < minimumGap) return;
    // The front goes only once the second sample has reached the window's start: with samples at
    // 0, 4 and 12 the start is 2, so 0 stays.
    recent_.push_back({at, done});
    while (recent_.size() > 2 && recent_[1].at <= at - window) recent_.pop_front();
}

std::optional<double> DownloadRate::bytesPerSecond() const {
    if (!first_ || recent_.back().at - first_->at < settling) return std::nullopt;
    const Sample& oldest = recent_.front();
    const Sample& last = recent_.back();
    // Settling guarantees two samples at least `minimumGap` apart, so the divisor is never zero.
    return static_cast<double>(last.done - oldest.done) / (last.at - oldest.at);
}

std::optional<double> DownloadRate::averageBytesPerSecond() const {
    if (!first_ || recent_.back().at - first_->at < settling) return std::nullopt;
    const Sample& last = recent_.back();
    return static_cast<double>(last.done - first_->done) / (last.at - first_->at);
}

std::optional<double> DownloadRate::secondsLeft(std::uint64_t total) const {
    std::optional<double> speed = bytesPerSecond();
    const std::optional<double> average = averageBytesPerSecond();
    if (!speed || !average) return std::nullopt;
    if (*speed < collapsed * *average) speed = average;
    if (*speed <= 0) return std::nullopt;
    const std::uint64_t done = recent_.back().done;
    // The unsigned subtraction would wrap if `done` exceeded `total`.
    const std::uint64_t left = total > done ? total - done : 0;
    return static_cast<double>(left) / *speed;
}

std::string speedText(double bytesPerSecond) {
    const double bytes = std::max(0.0, std::round(bytesPerSecond));
    return sizeText(static_cast<std::uint64_t>(bytes)) + "/s";
}

std::string timeLeftText(double seconds) {
    if (seconds < 10) return "a few seconds left";
    if (seconds < 50) {
        const int tens = static_cast<int>(std::ceil(seconds / 10));
        return "about " + std::to_string(tens * 10) + " seconds left";
    }
    if (seconds < 90) return "about a minute left";
    // From 90 seconds up this rounds to at least 2, so the plural holds.
    if (seconds < 90 * 60) return "about " + std::to_string(std::lround(seconds / 60)) + " minutes left";
    const long hours = std::lround(seconds / 3600);
    if (hours <= 1) return "about an hour left";
    return "about " + std::to_string(hours) + " hours left";
}

int percentDone(std::uint64_t done, std::uint64_t total) {
    if (total == 0 || done >= total) return 100;
    // Floating point keeps the product from overflowing 64 bits; 999 of 1000 gives 99.
    return static_cast<int>(static_cast<long double>(done) * 100 / total);
}

}  // namespace bwd
