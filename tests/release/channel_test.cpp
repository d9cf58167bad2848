#include "core/locations.hpp"
#include "platform/platform.hpp"
#include "release/channel.hpp"
#include "release_fixture.hpp"

namespace bwd::testing {
namespace {
using nlohmann::json;

class ChannelTest : public ReleaseTest {
protected:
    void SetUp() override { os::setOsVersionForTesting("14.5"); }

    json check(const json& channel) { return verifiedChannel(signedText(channel), state, devKey().publicKeyHex()); }

    std::filesystem::path state = temp / "state";
};

TEST_F(ChannelTest, AWellFormedChannelIsReturned) {
    EXPECT_EQ(check(goodChannel()), goodChannel());
}

TEST_F(ChannelTest, EachBrokenRuleGivesItsMessage) {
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
        json channel = goodChannel();
        c.change(channel);
        expectMessage([&] { check(channel); }, c.message, c.name);
    }
}

TEST_F(ChannelTest, NumbersCompareByValueAndSequenceZeroIsAllowed) {
    json channel = goodChannel();
    channel["schema"] = 1.0;
    channel["protocol"] = 1.0;
    channel["sequence"] = 0;
    EXPECT_NO_THROW(check(channel));
}

// Signing re-encodes a document built in code, so the minus sign of "-0" only
// survives in text as it is received.
TEST_F(ChannelTest, ASequenceWrittenWithAMinusSignIsNotAnUnsignedInteger) {
    json channel = goodChannel();
    channel["sequence"] = json::parse("-0");
    expectMessage([&] { checkChannelDocument(channel); }, "Invalid update sequence.");
    channel["sequence"] = json::parse("0");
    EXPECT_NO_THROW(checkChannelDocument(channel));
}

TEST_F(ChannelTest, MissingOrMistypedMembersFailWithTheJsonReadersErrors) {
    for (const char* member :
         {"schema", "protocol", "platform", "architecture", "minimum_os", "sequence", "revision", "manifest", "version"}) {
        json channel = goodChannel();
        channel.erase(member);
        EXPECT_THROW(check(channel), json::out_of_range) << member;
    }
    json channel = goodChannel();
    channel["revision"] = 5;
    EXPECT_THROW(check(channel), json::type_error);
    channel = goodChannel();
    channel["minimum_os"] = 14;
    EXPECT_THROW(check(channel), json::type_error);
}

TEST_F(ChannelTest, AChannelOlderThanTheInstalledRecordIsRejected) {
    writeFile(state / "installed.json", R"({"revision":"x","sequence":7})");
    EXPECT_NO_THROW(check(goodChannel())) << "equal sequence";
    json channel = goodChannel();
    channel["sequence"] = 8;
    EXPECT_NO_THROW(check(channel)) << "newer sequence";
    channel["sequence"] = 6;
    expectMessage([&] { check(channel); }, "An older update channel was rejected.");
    EXPECT_EQ(readFile(state / "installed.json"), R"({"revision":"x","sequence":7})");
}

TEST_F(ChannelTest, WithoutAnInstalledRecordAnyValidSequencePasses) {
    json channel = goodChannel();
    channel["sequence"] = 0;
    EXPECT_NO_THROW(check(channel));
    EXPECT_FALSE(std::filesystem::exists(state));
}

TEST_F(ChannelTest, ADamagedInstalledRecordFailsWithTheReadersError) {
    writeFile(state / "installed.json", "{");
    EXPECT_THROW(check(goodChannel()), json::parse_error);
    std::filesystem::remove(state / "installed.json");
    std::filesystem::create_directories(state / "installed.json");
    EXPECT_ANY_THROW(check(goodChannel())) << "a folder in place of the record";
}

TEST_F(ChannelTest, TheChannelAddressFollowsTheServiceAndPlatform) {
    EXPECT_EQ(channelUrl("https://example.test"), "https://example.test/updates/macos/latest.json");
}

}  // namespace
}  // namespace bwd::testing
