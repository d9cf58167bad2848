/*
 * Checks how dotted version text becomes four numbers and how a minimum version is compared with
 * the running system's. The comparison tests first plant a system version through the platform
 * layer, then look at the message compatibleOS throws. Malformed text on either side gives the
 * same error.
 */
#include <array>
#include <stdexcept>

#include "platform/platform.hpp"
#include "release/version.hpp"
#include "release_fixture.hpp"

namespace bwd::testing {
namespace {

class VersionTest : public ReleaseTest {};

TEST_F(VersionTest, DottedVersionsGiveFourComponents) {
    struct Case {
        const char* text;
        std::array<int, 4> parts;
    } cases[] = {{"14", {14, 0, 0, 0}},
                 {"13.5.2", {13, 5, 2, 0}},
                 {"1.2.3.4", {1, 2, 3, 4}},
                 {"0", {0, 0, 0, 0}},
                 {"007.08", {7, 8, 0, 0}},
                 {"2147483647", {2147483647, 0, 0, 0}}};
    for (const auto& c : cases) EXPECT_EQ(versionParts(c.text), c.parts) << c.text;
}

TEST_F(VersionTest, AnythingButOneToFourDottedNumbersIsAnInvalidMinimumOS) {
    // Signs, spaces, exponents and bytes outside ASCII are refused, although common number parsers
    // accept some of them.
    for (const char* text : {"14.x", "14.", "1.2.3.4.5", "", ".1", "1..2", "-1", "+1", " 14", "14 ", "14,5", "1e3",
                             "\xd9\xa1"}) {
        expectMessage([&] { versionParts(text); }, "Invalid minimum OS.", text);
    }
}

// 2147483647 is the largest 32-bit int. One more is still well-formed text, so the error is
// out_of_range and not the invalid-version message.
TEST_F(VersionTest, AComponentBeyondThirtyTwoBitsFailsWithTheConversionError) {
    EXPECT_THROW(versionParts("2147483648"), std::out_of_range);
    EXPECT_THROW(versionParts("1.99999999999999999999"), std::out_of_range);
}

// Components are compared as numbers from the left: 13.99 passes because 13 is below 14, whatever
// follows. The message repeats the minimum as written, so "014.6" keeps its zero.
TEST_F(VersionTest, TheRunningSystemMustReachTheMinimum) {
    os::setOsVersionForTesting("14.5");
    struct Case {
        const char* minimum;
        const char* message;  // empty: accepted
    } cases[] = {{"14.5", ""},
                 {"14", ""},
                 {"14.4.9", ""},
                 {"13.99", ""},
                 {"14.5.0.0", ""},
                 {"14.5.1", "This update requires macOS 14.5.1."},
                 {"15", "This update requires macOS 15."},
                 {"014.6", "This update requires macOS 014.6."},
                 {"14.x", "Invalid minimum OS."},
                 {"14.", "Invalid minimum OS."},
                 {"1.2.3.4.5", "Invalid minimum OS."}};
    for (const auto& c : cases) {
        if (*c.message == '\0') EXPECT_NO_THROW(compatibleOS(c.minimum)) << c.minimum;
        else expectMessage([&] { compatibleOS(c.minimum); }, c.message, c.minimum);
    }
}

TEST_F(VersionTest, AnUnknownOrMalformedSystemVersionIsRefused) {
    os::setOsVersionForTesting("");
    expectMessage([] { compatibleOS("11"); }, "Cannot determine macOS version.");
    os::setOsVersionForTesting("14 beta");
    expectMessage([] { compatibleOS("11"); }, "Invalid minimum OS.");
}

TEST_F(VersionTest, TheRealSystemVersionIsReadable) {
    // The platform layer answers with the running system's own version here.
    EXPECT_NO_THROW(versionParts(os::osVersion()));
}

}  // namespace
}  // namespace bwd::testing
