// The share of the link that background downloads keep to, decided from the time
// passed in: tables of takes at given instants and the waits they get.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/link_share.hpp"

namespace bwd {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

struct Take {
    int atMs;
    std::uint64_t bytes;
    std::int64_t waitMs;  // what the taker waits, in whole milliseconds
};

struct BucketCase {
    std::string name;
    std::vector<Take> takes;
};

TEST(TokenBucket, WaitsAreWhatTheRateOwesAfterTheBurst) {
    // 1000 bytes a second, bursts of 500.
    const std::vector<BucketCase> cases{
        {"within the burst nothing waits", {{0, 200, 0}, {0, 300, 0}}},
        {"beyond the burst the excess waits at the rate", {{0, 500, 0}, {0, 250, 250}}},
        {"a debt is waited out by the next taker too", {{0, 1000, 500}, {0, 100, 600}}},
        {"time refills the bucket", {{0, 500, 0}, {300, 300, 0}, {300, 100, 100}}},
        {"a long pause refills no more than the burst", {{0, 500, 0}, {10000, 600, 100}}},
    };
    for (const BucketCase& c : cases) {
        const SteadyTime start{};
        TokenBucket bucket(1000, 500, start);
        for (const Take& take : c.takes) {
            const nanoseconds wait = bucket.take(take.bytes, start + milliseconds(take.atMs));
            EXPECT_EQ(std::chrono::round<milliseconds>(wait).count(), take.waitMs) << c.name;
        }
    }
}

struct ShareCase {
    std::string name;
    std::vector<Take> takes;
    double rate;  // what the bucket keeps to afterwards, 0 while measuring
};

TEST(LinkShare, KeepsHalfTheSpeedMeasuredOverTheFirstSeconds) {
    // Measuring for one second.
    const std::vector<ShareCase> cases{
        {"nothing waits while measuring", {{0, 100000, 0}, {500, 100000, 0}}, 0},
        {"the first second's speed halved",
         {{0, 100000, 0}, {500, 100000, 0}, {1000, 200000, 0}, {1000, 50000, 0}, {1000, 25000, 125}},
         200000},
        {"a stalled start is not taken for the link's speed", {{0, 10, 0}, {1000, 10, 0}}, 16 * 1024},
    };
    for (const ShareCase& c : cases) {
        const SteadyTime start{};
        LinkShare share(0.5, milliseconds(1000));
        for (const Take& take : c.takes) {
            const nanoseconds wait = share.admit(take.bytes, start + milliseconds(take.atMs));
            EXPECT_EQ(std::chrono::round<milliseconds>(wait).count(), take.waitMs) << c.name;
        }
        EXPECT_EQ(share.rate().value_or(0), c.rate) << c.name;
    }
}

}  // namespace
}  // namespace bwd
