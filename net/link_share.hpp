#pragma once

// How background downloads keep to a share of the player's link: a token bucket
// whose rate is a share of the speed the same downloads reached over their first
// seconds, when nothing held them back. The decisions take the time as an argument,
// so that a table can test them; the caller does the waiting.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace bwd {

using SteadyTime = std::chrono::steady_clock::time_point;

// At most `bytesPerSecond` on average, with bursts of up to `burstBytes`. Starts full.
class TokenBucket {
public:
    TokenBucket(double bytesPerSecond, double burstBytes, SteadyTime now);
    // Takes `bytes` at `now` and returns how long their taker waits before they fit
    // the rate (zero when the bucket held them). Bytes taken beyond the bucket's
    // content are a debt that later takers wait out too.
    std::chrono::nanoseconds take(std::uint64_t bytes, SteadyTime now);
    double rate() const { return rate_; }

private:
    double rate_;
    double burst_;
    double tokens_;
    SteadyTime last_;
};

// A share of the link, measured: for `measuring` after the first bytes nothing is
// held back and the bytes are counted; from then on a token bucket lets through
// `share` of the speed measured (its burst a quarter second of that rate). Safe to
// call from several download threads at once.
class LinkShare {
public:
    explicit LinkShare(double share = 0.5, std::chrono::milliseconds measuring = std::chrono::seconds(3));
    // Counts `bytes` that arrived at `now`; returns how long the receiving thread
    // waits before it takes more.
    std::chrono::nanoseconds admit(std::uint64_t bytes, SteadyTime now);
    // The rate the bucket keeps to, once measured.
    std::optional<double> rate() const;

private:
    mutable std::mutex mutex_;
    double share_;
    std::chrono::milliseconds measuring_;
    std::optional<SteadyTime> first_;
    std::uint64_t measured_ = 0;
    std::optional<TokenBucket> bucket_;
};

}  // namespace bwd
