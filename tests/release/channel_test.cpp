/*
 * Exercises the rules an update channel must meet before an installation acts on it: platform and
 * system limits, release identity, sequence and expiry. A typical test alters one member of a good
 * channel, signs it and passes it to verifiedChannel, then expects the document back, a fixed
 * message or the JSON reader's exception. checkChannelDocument is called directly where signing
 * would hide a detail or where only the document's form is at stake. The verdict also depends on a
 * faked system version, a faked clock and the installed record in the state folder, so those must
 * be in place before the check runs.
 */
#include "core/failure.hpp"
#include "core/locations.hpp"
#include "platform/platform.hpp"
#include "release/channel.hpp"
#include "release/freshness.hpp"
#include "release_fixture.hpp"

namespace bwd::testing {
namespace {
using nlohmann::json;

class ChannelTest : public ReleaseTest {
protected:
    // The system version is what minimum_os is held against: on 14.5 a minimum of "15" is refused.
    // The clock is pinned so that the expiry verdict does not change with the day the tests run.
    void SetUp() override {
        os::setOsVersionForTesting("14.5");
        setUtcNowForTesting(parseUtcTime("2029-12-25T00:00:00Z"));
    }

    // Signing writes the channel out as text and verifying parses it again, so the checks see the
    // parser's number types and not those of the C++ literals: an int 0 arrives as an unsigned
    // integer, 3.0 stays a floating-point number.
    json check(const json& channel) { return verifiedChannel(signedText(channel), state, devKey().publicKeyHex()); }

    // Just a path at first: nothing creates the folder until a test writes a record, so the other
    // tests run as a first installation would.
    std::filesystem::path state = temp / "state";
};

// The baseline for the tests below: since the unchanged channel passes, a refusal there comes from
// the member that was changed.
TEST_F(ChannelTest, AWellFormedChannelIsReturned) {
    EXPECT_EQ(check(goodChannel()), goodChannel());
}

TEST_F(ChannelTest, EachBrokenRuleGivesItsMessage) {
    // Each case breaks a single rule, so the message can be traced to it. Lengths miss by one (39
    // for a 40-digit revision, 63 for a 64-digit manifest), and the upper-case cases have the
    // right length, so only the letter's case can be the reason.
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        const char* message;
    } cases[] = {
        {"schema 3", [](json& c) { c["schema"] = 3; }, "Incompatible update channel."},
        {"schema text", [](json& c) { c["schema"] = "1"; }, "Incompatible update channel."},
        {"protocol 2", [](json& c) { c["protocol"] = 2; }, "Incompatible update channel."},
        {"platform", [](json& c) { c["platform"] = "windows"; }, "Incompatible update channel."},
        {"architecture", [](json& c) { c["architecture"] = "x86_64"; }, "Incompatible update channel."},
        {"newer system", [](json& c) { c["minimum_os"] = "15"; }, "This update requires macOS 15."},
        {"malformed minimum", [](json& c) { c["minimum_os"] = "14.x"; }, "Invalid minimum OS."},
        {"sequence -1", [](json& c) { c["sequence"] = -1; }, "Invalid update sequence."},
        {"sequence 3.0", [](json& c) { c["sequence"] = 3.0; }, "Invalid update sequence."},
        {"sequence text", [](json& c) { c["sequence"] = "3"; }, "Invalid update sequence."},
        {"revision 39", [](json& c) { c["revision"] = std::string(39, 'a'); }, "Invalid release identity."},
        {"revision upper", [](json& c) { c["revision"] = "A" + std::string(39, 'a'); }, "Invalid release identity."},
        {"manifest 63", [](json& c) { c["manifest"] = std::string(63, 'b'); }, "Invalid release identity."},
        {"manifest upper", [](json& c) { c["manifest"] = "B" + std::string(63, 'b'); }, "Invalid release identity."},
        {"numeric version", [](json& c) { c["version"] = 12; }, "Invalid release identity."},
    };
    for (const auto& c : cases) {
        // A fresh copy per case, so that one case's damage never reaches the next.
        json channel = goodChannel();
        c.change(channel);
        expectMessage([&] { check(channel); }, c.message, c.name);
    }
}

TEST_F(ChannelTest, NumbersCompareByValueAndSequenceZeroIsAllowed) {
    json channel = goodChannel();
    // Written out as "1.0" and read back as a floating-point number, which still equals 1. The
    // sequence is stricter: 3.0 is refused in the table above although its value is whole.
    channel["schema"] = 1.0;
    channel["protocol"] = 1.0;
    channel["sequence"] = 0;
    EXPECT_NO_THROW(check(channel));
}

// Signing re-encodes a document built in code, so the minus sign of "-0" only
// survives in text as it is received.
TEST_F(ChannelTest, ASequenceWrittenWithAMinusSignIsNotAnUnsignedInteger) {
    json channel = goodChannel();
    // Parsed from text because a C++ 0 has no minus sign: the JSON library reads "-0" as a signed
    // integer and "0" as an unsigned one, although both equal zero.
    channel["sequence"] = json::parse("-0");
    expectMessage([&] { checkChannelDocument(channel); }, "Invalid update sequence.");
    channel["sequence"] = json::parse("0");
    EXPECT_NO_THROW(checkChannelDocument(channel));
}

TEST_F(ChannelTest, MissingOrMistypedMembersFailWithTheJsonReadersErrors) {
    // `expires` is left out of this list because its absence has a verdict of its own, out of
    // date, and not a reader's error.
    for (const char* member :
         {"schema", "protocol", "platform", "architecture", "minimum_os", "sequence", "revision", "manifest", "version"}) {
        json channel = goodChannel();
        channel.erase(member);
        EXPECT_THROW(check(channel), json::out_of_range) << member;
    }
    json channel = goodChannel();
    // A number in place of these two strings surfaces as the reader's type error, whereas a
    // numeric version, a textual sequence or a textual schema gets a message of the channel's own.
    channel["revision"] = 5;
    EXPECT_THROW(check(channel), json::type_error);
    channel = goodChannel();
    channel["minimum_os"] = 14;
    EXPECT_THROW(check(channel), json::type_error);
}

TEST_F(ChannelTest, AChannelOlderThanTheInstalledRecordIsRejected) {
    // The record holds 7, the same sequence as the good channel. Equality must pass, or an
    // installation could not check the channel it is already on.
    writeFile(state / "installed.json", R"({"revision":"x","sequence":7})");
    EXPECT_NO_THROW(check(goodChannel())) << "equal sequence";
    json channel = goodChannel();
    channel["sequence"] = 8;
    EXPECT_NO_THROW(check(channel)) << "newer sequence";
    channel["sequence"] = 6;
    expectMessage([&] { check(channel); }, "An older update channel was rejected.");
    // Checking only reads the record: neither the accepted 8 nor the refused 6 may alter it.
    EXPECT_EQ(readFile(state / "installed.json"), R"({"revision":"x","sequence":7})");
}

TEST_F(ChannelTest, WithoutAnInstalledRecordAnyValidSequencePasses) {
    json channel = goodChannel();
    channel["sequence"] = 0;
    EXPECT_NO_THROW(check(channel));
    // A check must not create the state folder as a side effect.
    EXPECT_FALSE(std::filesystem::exists(state));
}

TEST_F(ChannelTest, ADamagedInstalledRecordFailsWithTheReadersError) {
    // A record that cannot be read must not count as a missing one, since that would let any
    // sequence pass and so drop the protection against older channels.
    writeFile(state / "installed.json", "{");
    EXPECT_THROW(check(goodChannel()), json::parse_error);
    std::filesystem::remove(state / "installed.json");
    // The file is removed first because a folder cannot be created under a name that is taken.
    // Which exception follows is left open.
    std::filesystem::create_directories(state / "installed.json");
    EXPECT_ANY_THROW(check(goodChannel())) << "a folder in place of the record";
}

// The expiry as the launcher judges it against its clock, a day of drift allowed.
TEST_F(ChannelTest, AChannelPastItsExpiryAndTheSkewIsOutOfDate) {
    // OutOfDate is a well-formed expiry that has passed, or none at all; Invalid is an expiry that
    // is present but not written in the one accepted form.
    enum class Outcome { Accepted, OutOfDate, Invalid };
    struct Case {
        const char* name;
        // An optional holding JSON null differs from nullopt: the first writes "expires": null and
        // is Invalid, the second leaves the member out and is OutOfDate. In the leap-day case the
        // expiry plus one day is 2028-02-29T12:00:00Z, so noon on 1 March is a day too late; a
        // calendar without the 29th would count only 24 hours and accept it.
        std::optional<json> expires;  // nullopt: no expiry at all, as publishers before expiry wrote
        const char* now;
        Outcome outcome;
    } cases[] = {
        {"a week before", "2030-01-01T00:00:00Z", "2029-12-25T00:00:00Z", Outcome::Accepted},
        {"at the expiry", "2030-01-01T00:00:00Z", "2030-01-01T00:00:00Z", Outcome::Accepted},
        {"a second past, within the skew", "2030-01-01T00:00:00Z", "2030-01-01T00:00:01Z", Outcome::Accepted},
        {"at the end of the skew", "2030-01-01T00:00:00Z", "2030-01-02T00:00:00Z", Outcome::Accepted},
        {"a second past the skew", "2030-01-01T00:00:00Z", "2030-01-02T00:00:01Z", Outcome::OutOfDate},
        {"a year past", "2029-01-01T00:00:00Z", "2030-01-01T00:00:00Z", Outcome::OutOfDate},
        {"across a leap day", "2028-02-28T12:00:00Z", "2028-03-01T12:00:00Z", Outcome::OutOfDate},
        {"far in the future", "9999-12-31T23:59:59Z", "2029-12-25T00:00:00Z", Outcome::Accepted},
        {"a clock far behind", "2030-01-01T00:00:00Z", "1970-01-01T00:00:00Z", Outcome::Accepted},
        {"no expiry", std::nullopt, "2029-12-25T00:00:00Z", Outcome::OutOfDate},
        {"no time zone", "2030-01-01T00:00:00", "2029-12-25T00:00:00Z", Outcome::Invalid},
        {"an offset instead of Z", "2030-01-01T00:00:00+00:00", "2029-12-25T00:00:00Z", Outcome::Invalid},
        {"lower-case separators", "2030-01-01t00:00:00z", "2029-12-25T00:00:00Z", Outcome::Invalid},
        {"fractional seconds", "2030-01-01T00:00:00.5Z", "2029-12-25T00:00:00Z", Outcome::Invalid},
        {"the 30th of February", "2030-02-30T00:00:00Z", "2029-12-25T00:00:00Z", Outcome::Invalid},
        {"hour 24", "2030-01-01T24:00:00Z", "2029-12-25T00:00:00Z", Outcome::Invalid},
        {"a leap second", "2030-01-01T23:59:60Z", "2029-12-25T00:00:00Z", Outcome::Invalid},
        {"seconds since 1970", 1893456000, "2029-12-25T00:00:00Z", Outcome::Invalid},
        {"null", nullptr, "2029-12-25T00:00:00Z", Outcome::Invalid},
    };
    for (const auto& c : cases) {
        json channel = goodChannel();
        if (c.expires) channel["expires"] = *c.expires;
        else channel.erase("expires");
        // Replaces the time set in SetUp; it has to precede the check, which reads the clock.
        setUtcNowForTesting(parseUtcTime(c.now));
        switch (c.outcome) {
        case Outcome::Accepted:
            EXPECT_NO_THROW(check(channel)) << c.name;
            break;
        case Outcome::OutOfDate:
            // Caught by hand because the failure's kind is compared as well as its message.
            // ADD_FAILURE does not throw, so an accepted channel is reported and the loop goes on
            // with the next case.
            try {
                check(channel);
                ADD_FAILURE() << c.name << ": accepted";
            } catch (const Failure& failure) {
                EXPECT_EQ(failure.kind(), FailureKind::OutOfDate) << c.name;
                EXPECT_EQ(std::string(failure.what()), "The update information is out of date.") << c.name;
            }
            break;
        case Outcome::Invalid:
            expectMessage([&] { check(channel); }, "Invalid update expiry.", c.name);
            // A malformed expiry is a fault of the document itself, so the check without signature
            // or installed record must refuse it with the same message.
            expectMessage([&] { checkChannelDocument(channel); }, "Invalid update expiry.", c.name);
            break;
        }
    }
}

// A channel signed before channels expired is well-formed: a publisher's checks
// accept it (so `refresh` can take it up), only its freshness is unknown.
TEST_F(ChannelTest, AChannelWithoutExpiryIsWellFormedButNotFresh) {
    json channel = goodChannel();
    channel.erase("expires");
    EXPECT_NO_THROW(checkChannelDocument(channel));
    // The missing expiry comes back as nullopt instead of an exception, which leaves the verdict
    // to the caller: verifiedChannel turns it into OutOfDate, as the "no expiry" case shows.
    EXPECT_EQ(channelExpiry(channel), std::nullopt);
}

// Launchers read only the members they know, so members added later (as `expires`
// was) never keep a launcher from taking a release.
TEST_F(ChannelTest, UnknownMembersAreIgnored) {
    json channel = goodChannel();
    channel["added_later"] = {{"anything", json::array({1, "two"})}};
    // The whole document is compared, so the unknown member must also survive in what is returned.
    EXPECT_EQ(check(channel), channel);
}

TEST_F(ChannelTest, ExpiryTimesReadBackAsWritten) {
    // The samples sit at the edges: the epoch itself, the last second of a leap day, a new year,
    // and the last second that fits a four-digit year.
    for (const char* text : {"1970-01-01T00:00:00Z", "2028-02-29T23:59:59Z", "2030-01-01T00:00:00Z",
                             "9999-12-31T23:59:59Z"})
        EXPECT_EQ(utcTimeText(parseUtcTime(text)), text);
    // Text that reads back unchanged could still hide a wrong scale, so a difference across a
    // year's end is checked against a real duration.
    EXPECT_EQ(parseUtcTime("2030-01-01T00:00:00Z") - parseUtcTime("2029-12-31T00:00:00Z"), std::chrono::hours(24));
}

TEST_F(ChannelTest, TheChannelAddressFollowsTheServiceAndPlatform) {
    EXPECT_EQ(channelUrl("https://example.test"), "https://example.test/updates/macos/latest.json");
}

}  // namespace
}  // namespace bwd::testing
