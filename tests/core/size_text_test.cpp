// Every size the player reads comes from one function with one unit rule.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/size_text.hpp"

namespace bwd {
namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = KiB * 1024;
constexpr std::uint64_t GiB = MiB * 1024;

TEST(SizeText, WritesEachSizeInTheUnitWhereItReadsFromOneToNineHundredNinetyNine) {
    struct Case {
        std::uint64_t bytes;
        std::string text;
    };
    // The value is divided by powers of 1024 and rounded to one decimal, but the unit changes at
    // 1000. So 1000 bytes are 0.98 KiB and read "1.0 KiB", and 728,000,000 bytes are 694.27 MiB
    // and read "694.3 MiB".
    const Case cases[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {368, "368 bytes"},
        {999, "999 bytes"},
        // From 1000 bytes on the figure would need four digits: the next unit.
        {1000, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {999 * KiB, "999.0 KiB"},
        // 999.96 KiB would read 1000.0.
        {1023 * KiB + 1000, "1.0 MiB"},
        {2'100'000, "2.0 MiB"},
        {288 * MiB, "288.0 MiB"},
        {348 * MiB + 300 * KiB, "348.3 MiB"},
        {728 * 1000 * 1000, "694.3 MiB"},
        {1000 * MiB, "1.0 GiB"},
        {11'774'161'591ull, "11.0 GiB"},
        {24 * GiB, "24.0 GiB"},
        {2048 * GiB, "2.0 TiB"},
    };
    for (const Case& c : cases) EXPECT_EQ(sizeText(c.bytes), c.text) << c.bytes;
}

TEST(SizeText, WritesAnAmountInTheUnitOfItsTotal) {
    struct Case {
        std::string name;
        std::uint64_t done;
        std::uint64_t total;
        std::string figure;
        std::string unit;
    };
    // 30 KiB are 0.03 MiB and would round to 0.0, so a started amount reads "<0.1" and only a true
    // zero reads "0.0". 300 MiB of 2 GiB are 0.29 GiB, hence "0.3".
    const Case cases[] = {
        {"nothing yet", 0, 300 * MiB, "0.0", "MiB"},
        {"a few bytes of a large total", 30 * KiB, 300 * MiB, "<0.1", "MiB"},
        {"part of a large total", 12 * MiB + MiB / 2, 300 * MiB, "12.5", "MiB"},
        {"part of a game over a GiB", 300 * MiB, 2 * GiB, "0.3", "GiB"},
        {"a small total in bytes", 200, 368, "200", "bytes"},
    };
    for (const Case& c : cases) {
        // Chosen from the total, not from the amount done, so the unit stays the same while the
        // amount grows.
        const SizeUnit unit = sizeUnit(c.total);
        EXPECT_EQ(sizeFigure(c.done, unit), c.figure) << c.name;
        EXPECT_EQ(std::string(unit.name), c.unit) << c.name;
    }
}

}  // namespace
}  // namespace bwd
