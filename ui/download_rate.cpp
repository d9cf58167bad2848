#include "ui/download_rate.hpp"

#include <charconv>
#include <cmath>

namespace bwd {

void DownloadRate::sample(double at, std::uint64_t done) {
    if (!lastAt_ || at < *lastAt_ || done < lastDone_) {
        *this = DownloadRate();
        lastAt_ = at;
        lastDone_ = done;
        return;
    }
    const double gap = at - *lastAt_;
    if (gap < minimumGap) return;
    const double current = static_cast<double>(done - lastDone_) / gap;
    // The weight of a sample grows with the time it covers, so the average means
    // the same whether reports come every 50 ms or every second.
    const double weight = 1.0 - std::exp(-gap / smoothing);
    rate_ = observed_ == 0 ? current : rate_ + weight * (current - rate_);
    observed_ += gap;
    lastAt_ = at;
    lastDone_ = done;
}

std::optional<double> DownloadRate::bytesPerSecond() const {
    if (observed_ < settling) return std::nullopt;
    return rate_;
}

std::optional<double> DownloadRate::secondsLeft(std::uint64_t total) const {
    const std::optional<double> speed = bytesPerSecond();
    if (!speed || *speed <= 0) return std::nullopt;
    const std::uint64_t left = total > lastDone_ ? total - lastDone_ : 0;
    return static_cast<double>(left) / *speed;
}

std::string speedText(double bytesPerSecond) {
    // Three digits at most either way: 999 KiB/s is followed by 1.0 MiB/s.
    const long long kibibytes = std::llround(bytesPerSecond / 1024.0);
    if (kibibytes < 1000) return std::to_string(kibibytes) + " KiB/s";
    char text[64];
    auto [end, ec] =
        std::to_chars(text, text + sizeof text, bytesPerSecond / 1048576.0, std::chars_format::fixed, 1);
    return std::string(text, ec == std::errc() ? end : text) + " MiB/s";
}

std::string timeLeftText(double seconds) {
    if (seconds < 10) return "a few seconds left";
    if (seconds < 50) {
        const int tens = static_cast<int>(std::ceil(seconds / 10));
        return "about " + std::to_string(tens * 10) + " seconds left";
    }
    if (seconds < 90) return "about a minute left";
    if (seconds < 90 * 60) return "about " + std::to_string(std::lround(seconds / 60)) + " minutes left";
    const long hours = std::lround(seconds / 3600);
    if (hours <= 1) return "about an hour left";
    return "about " + std::to_string(hours) + " hours left";
}

int percentDone(std::uint64_t done, std::uint64_t total) {
    if (total == 0 || done >= total) return 100;
    return static_cast<int>(static_cast<long double>(done) * 100 / total);
}

}  // namespace bwd
