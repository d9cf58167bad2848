/*
 * Paces received bytes by returning how long the receiving thread should wait; nothing here
 * sleeps. LinkShare counts bytes freely at first, then creates its bucket once and hands later
 * calls to it. Its mutex covers both phases, as the bucket has no lock of its own.
 */
#include "net/link_share.hpp"

#include <algorithm>

namespace bwd {

namespace {

// Below this a measured link is a stalled one: the bucket would then hold back
// downloads that only need to wait for the connection.
constexpr double slowestMeasuredRate = 16 * 1024;

double seconds(std::chrono::steady_clock::duration span) { return std::chrono::duration<double>(span).count(); }

}  // namespace

TokenBucket::TokenBucket(double bytesPerSecond, double burstBytes, SteadyTime now)
    : rate_(bytesPerSecond), burst_(burstBytes), tokens_(burstBytes), last_(now) {}

std::chrono::nanoseconds TokenBucket::take(std::uint64_t bytes, SteadyTime now) {
    // Threads can reach the lock with out-of-order times; an older one adds no tokens, so no span
    // is credited twice.
    if (now > last_) {
        tokens_ = std::min(burst_, tokens_ + seconds(now - last_) * rate_);
        last_ = now;
    }
    tokens_ -= static_cast<double>(bytes);
    if (tokens_ >= 0) return std::chrono::nanoseconds(0);
    // At 1000 bytes a second, a balance of -250 means 0.25 s.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(-tokens_ / rate_ * 1e9));
}

LinkShare::LinkShare(double share, std::chrono::milliseconds measuring) : share_(share), measuring_(measuring) {}

std::chrono::nanoseconds LinkShare::admit(std::uint64_t bytes, SteadyTime now) {
    const std::lock_guard lock(mutex_);
    if (bucket_) return bucket_->take(bytes, now);
    if (!first_) first_ = now;
    measured_ += bytes;
    const auto elapsed = now - *first_;
    if (elapsed < measuring_) return std::chrono::nanoseconds(0);
    // 6,000,000 bytes in 3 s at share 0.5 give 1,000,000 bytes a second.
    const double rate = std::max(slowestMeasuredRate, static_cast<double>(measured_) / seconds(elapsed) * share_);
    bucket_.emplace(rate, rate / 4, now);
    return std::chrono::nanoseconds(0);
}

std::optional<double> LinkShare::rate() const {
    const std::lock_guard lock(mutex_);
    if (!bucket_) return std::nullopt;
    return bucket_->rate();
}

}  // namespace bwd
