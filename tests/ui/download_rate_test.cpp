// The figures of the download layout: speed, time left and percentage, from
// samples with explicit times.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "ui/download_rate.hpp"

namespace bwd {
namespace {

// An integer, so that products such as 2 * mib may stand in the braces of a Sample, where a
// floating-point value would be refused as narrowing.
constexpr std::uint64_t mib = 1048576;

// The count is the total so far, not the amount since the last report: {0.5, 2 * mib} and then {1,
// 4 * mib} is a steady 4 MiB/s.
struct Sample {
    double at;
    std::uint64_t done;
};

// The figures fit a window of ten seconds. With samples at 0, 1, 6 and 11 s, the last speed is (20
// - 10) MiB over the 10 s since the sample at 1 s, so 1.0; an average since the start would give
// about 1.8. Among the close reports, the 9 MiB at 0.55 s has to be dropped: if it were kept, the
// 4 MiB at 1 s would look like a fall in bytes and start the estimate afresh.
TEST(DownloadRateTest, TheSpeedIsTheWindowsAverageKnownAfterASecondOfSamples) {
    struct Case {
        const char* name;
        std::vector<Sample> samples;
        // Both are empty when no speed may be given yet. Set or omit them together, since the loop
        // tests only low before it reads both.
        std::optional<double> low, high;  // bounds of the speed, MiB/s
    } cases[] = {
        {"no samples", {}, std::nullopt, std::nullopt},
        {"half a second", {{0, 0}, {0.5, 2 * mib}}, std::nullopt, std::nullopt},
        {"steady 4 MiB/s", {{0, 0}, {0.5, 2 * mib}, {1, 4 * mib}, {1.5, 6 * mib}, {2, 8 * mib}}, 4.0, 4.0},
        {"reports closer than a quarter second are skipped",
         {{0, 0}, {0.05, 1 * mib}, {0.5, 2 * mib}, {0.55, 9 * mib}, {1, 4 * mib}}, 4.0, 4.0},
        {"one slow second after four fast ones counts as one of five",
         {{0, 0}, {1, 4 * mib}, {2, 8 * mib}, {3, 12 * mib}, {4, 16 * mib}, {5, 17 * mib}}, 3.4, 3.4},
        {"a stall as long as the window brings it down",
         {{0, 0}, {1, 4 * mib}, {2, 8 * mib}, {12, 8 * mib}}, 0.0, 0.0},
        {"what arrived before the window no longer counts",
         {{0, 0}, {1, 10 * mib}, {6, 10 * mib}, {11, 20 * mib}}, 1.0, 1.0},
        {"fewer bytes than before: another download, estimated afresh",
         {{0, 0}, {1, 4 * mib}, {2, 8 * mib}, {3, 1 * mib}, {3.5, 2 * mib}}, std::nullopt, std::nullopt},
        {"an earlier time: estimated afresh", {{5, 0}, {6, 4 * mib}, {7, 8 * mib}, {1, 8 * mib}}, std::nullopt,
         std::nullopt},
    };
    for (const Case& c : cases) {
        DownloadRate rate;
        for (const Sample& s : c.samples) rate.sample(s.at, s.done);
        const std::optional<double> speed = rate.bytesPerSecond();
        ASSERT_EQ(speed.has_value(), c.low.has_value()) << c.name;
        if (!speed) continue;
        // The margin is for rounding: 17 MiB in 5 s is expected as exactly 3.4, which has no exact
        // binary form.
        EXPECT_GE(*speed / mib, *c.low - 1e-9) << c.name;
        EXPECT_LE(*speed / mib, *c.high + 1e-9) << c.name;
    }
}

// What remains is divided by a speed: (100 - 8) MiB at 4 MiB/s is 23 s. After the long stall the
// average since the start is used, 40 MiB in 25 s or 1.6 MiB/s, so the last 60 MiB take 37.5 s. If
// no byte ever came, that average is zero too and the result is empty, unlike the 0.0 of a
// finished download.
TEST(DownloadRateTest, TimeLeftIsWhatRemainsAtTheSmoothedSpeed) {
    struct Case {
        const char* name;
        std::vector<Sample> samples;
        std::uint64_t total;
        std::optional<double> seconds;
    } cases[] = {
        {"unknown speed", {{0, 0}}, 100 * mib, std::nullopt},
        {"4 MiB/s with 92 MiB to go", {{0, 0}, {1, 4 * mib}, {2, 8 * mib}}, 100 * mib, 23.0},
        {"done", {{0, 0}, {1, 4 * mib}, {2, 8 * mib}}, 8 * mib, 0.0},
        {"stalled: no estimate", {{0, 0}, {1, 0}, {2, 0}}, 8 * mib, std::nullopt},
        {"a stall after a steady start: the average since the start",
         {{0, 0}, {5, 20 * mib}, {10, 40 * mib}, {25, 40 * mib}}, 100 * mib, 60 / 1.6},
    };
    for (const Case& c : cases) {
        DownloadRate rate;
        for (const Sample& s : c.samples) rate.sample(s.at, s.done);
        const std::optional<double> seconds = rate.secondsLeft(c.total);
        ASSERT_EQ(seconds.has_value(), c.seconds.has_value()) << c.name;
        if (seconds) {
            EXPECT_NEAR(*seconds, *c.seconds, 1e-6) << c.name;
        }
    }
}

// A link that stops and starts, as recorded at one report a second: a burst of about
// 2 MiB, then nothing for eight or nine seconds, 210 KiB/s on average. The speed and
// the time left keep to that pace however the window falls on the bursts.
TEST(DownloadRateTest, AStopStartLinkReadsAsItsAveragePace) {
    constexpr std::uint64_t kib = 1024;
    // Bytes done at each whole second from 0 to 40.
    const std::uint64_t series[] = {
        0,    1100, 2100, 2100, 2100, 2100, 2100, 2100, 2100, 2100, 2100,  //  0-10 s
        3200, 4200, 4200, 4200, 4200, 4200, 4200, 4200, 4200, 4200,        // 11-20 s
        5300, 6300, 6300, 6300, 6300, 6300, 6300, 6300, 6300, 6300,        // 21-30 s
        6300, 6300, 6300, 6300, 6300, 6300, 6300, 6300, 6300, 6300,        // 31-40 s: cut
    };
    struct Case {
        const char* name;
        // The samples up to this second are given.
        int until;
        // Ten seconds hold one whole burst wherever they fall: at 12 s it is 4200 - 2100 KiB since
        // 2 s, at 19 s the same since 9 s, so 210 KiB/s each time.
        double lowKiB, highKiB;
        const char* speed;
        const char* timeLeft;  // of a 348 MiB download
    } cases[] = {
        {"in the second burst", 12, 190, 230, "210.0 KiB/s", "about 28 minutes left"},
        {"in the stall after it", 19, 190, 320, "210.0 KiB/s", "about 28 minutes left"},
        {"at the end of the third stall", 30, 190, 230, "210.0 KiB/s", "about 28 minutes left"},
        // Ten seconds without a byte: the speed says so, the time left keeps the
        // attempt's average rather than growing to days.
        {"after the cut", 40, 0, 0, "0 bytes/s", "about 37 minutes left"},
    };
    for (const Case& c : cases) {
        DownloadRate rate;
        // The second is both the time and the index into the series, so until may not go beyond
        // 40, its last entry.
        for (int second = 0; second <= c.until; ++second) rate.sample(second, series[second] * kib);
        const std::optional<double> speed = rate.bytesPerSecond();
        ASSERT_TRUE(speed) << c.name;
        EXPECT_GE(*speed / kib, c.lowKiB - 1e-9) << c.name;
        EXPECT_LE(*speed / kib, c.highKiB + 1e-9) << c.name;
        EXPECT_EQ(speedText(*speed), c.speed) << c.name;
        // At 30 s, 356352 - 6300 KiB remain, which at 210 KiB/s is about 1667 s, or 28 minutes. At
        // 40 s the average since the start, 6300 / 40 = 157.5 KiB/s, gives about 2223 s, or 37
        // minutes.
        const std::optional<double> seconds = rate.secondsLeft(348 * mib);
        ASSERT_TRUE(seconds) << c.name;
        EXPECT_EQ(timeLeftText(*seconds), c.timeLeft) << c.name;
    }
}

// Seconds go up to the next ten (11 gives 20), while minutes and hours go to the nearest, halves
// upwards: 149 s is 2 minutes and 150 s is 3. The unit changes at 50 s and at 90 minutes.
TEST(DownloadRateTest, TheTimeLeftIsSaidInRoundFigures) {
    struct Case {
        double seconds;
        const char* text;
    } cases[] = {
        {0, "a few seconds left"},           {9.9, "a few seconds left"},
        {10, "about 10 seconds left"},       {11, "about 20 seconds left"},
        {38, "about 40 seconds left"},       {49.5, "about 50 seconds left"},
        {50, "about a minute left"},         {89, "about a minute left"},
        {90, "about 2 minutes left"},        {149, "about 2 minutes left"},
        {150, "about 3 minutes left"},       {45 * 60, "about 45 minutes left"},
        {89 * 60, "about 89 minutes left"},  {90 * 60, "about 2 hours left"},
        {5.4 * 3600, "about 5 hours left"},
    };
    for (const Case& c : cases) EXPECT_EQ(timeLeftText(c.seconds), c.text) << c.seconds;
}

// The unit changes before four digits are needed: 999 KiB stays as it is, but 1000 KiB is 0.98 MiB
// and reads "1.0 MiB/s".
TEST(DownloadRateTest, TheSpeedIsSaidInTheOneSizeFormatPerSecond) {
    struct Case {
        double bytesPerSecond;
        const char* text;
    } cases[] = {
        {0, "0 bytes/s"},           {511.6, "512 bytes/s"},      {850 * 1024.0, "850.0 KiB/s"},
        {999 * 1024.0, "999.0 KiB/s"}, {1000 * 1024.0, "1.0 MiB/s"}, {4.2 * mib, "4.2 MiB/s"},
        {123.46 * mib, "123.5 MiB/s"},
    };
    for (const Case& c : cases) EXPECT_EQ(speedText(c.bytesPerSecond), c.text) << c.bytesPerSecond;
}

// The last case guards the arithmetic: 2^63 - 1 of 2^64 - 1 is just under half, so 49. Multiplying
// by 100 in 64 bits would wrap, and dividing as doubles would round to exactly 50. An empty
// download counts as complete, and more bytes than the total stay at 100.
TEST(DownloadRateTest, ThePercentageIsRoundedDownSoThatOnlyTheEndShowsAHundred) {
    struct Case {
        std::uint64_t done, total;
        int percent;
    } cases[] = {
        {0, 100, 0}, {1, 100, 1}, {999, 1000, 99}, {1000, 1000, 100}, {2000, 1000, 100},
        {0, 0, 100}, {~0ull / 2, ~0ull, 49},
    };
    for (const Case& c : cases) EXPECT_EQ(percentDone(c.done, c.total), c.percent) << c.done << " of " << c.total;
}

}  // namespace
}  // namespace bwd
