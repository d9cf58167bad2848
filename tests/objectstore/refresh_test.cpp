// `bwd-publish refresh s3://…`: the store's current release signed again with the
// next sequence and a new expiry, written back the way a push writes it, so that a
// channel that lapsed in the store is believed again without a new release.

#include <bwd/settings.hpp>

#include "core/failure.hpp"
#include "release/envelope.hpp"
#include "release/freshness.hpp"
#include "release/keys.hpp"
#include "store_fixture.hpp"

namespace bwd::testing {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

class RefreshTest : public StoreTest {
protected:
    std::vector<std::string> refreshArguments(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> arguments{"refresh", target, "--endpoint", gateway, "--ca", ca};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    }

    // The channel readers find at the gateway, verified with the development key.
    json storeChannel() const {
        const auto fetched = runProgram({"curl", "-sf", "--cacert", ca, gatewayUrl + "/updates/macos/latest.json"});
        return envelope(fetched.output, std::string(settings::releaseKey));
    }
};

TEST_F(RefreshTest, ALapsedChannelInTheStoreIsSignedAgainAndLaunchersBelieveItOnceMore) {
    publishApp("v1", {"--files", "3"});
    ASSERT_EQ(push().code, 0);
    const Client client(temp / "client");
    ASSERT_EQ(client.update(gatewayUrl).version, "1.0");

    // The store goes on holding a channel, validly signed, past its expiry.
    const SecretKey key = SecretKey::read(fs::path(std::string(settings::devKeyDirectory)) / "release.key");
    json lapsed = storeChannel();
    lapsed["expires"] = "2020-01-01T00:00:00Z";
    const fs::path lapsedFile = temp / "lapsed.json";
    writeFile(lapsedFile, signEnvelope(lapsed.dump(), key));
    ASSERT_EQ(storeRequest({"-o", "/dev/null", "-w", "%{http_code}", "-H", "x-amz-acl: public-read", "-T",
                            lapsedFile.string(), gatewayUrl + "/updates/macos/latest.json"})
                  .output,
              "200");
    try {
        client.update(gatewayUrl);
        ADD_FAILURE() << "a lapsed channel was believed";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.kind(), FailureKind::OutOfDate);
    }

    // A key that no root delegated cannot refresh it, and the store keeps its channel.
    ASSERT_EQ(publishTool({"keygen", (temp / "other").string()}).code, 0);
    const auto refused = publishTool(refreshArguments({"--key", (temp / "other/release.key").string()}));
    EXPECT_EQ(refused.code, 1) << refused.output;
    EXPECT_EQ(storeChannel().at("sequence"), lapsed.at("sequence"));

    const auto refreshed = publishTool(refreshArguments({"--valid-days", "3"}));
    ASSERT_EQ(refreshed.code, 0) << refreshed.output;
    const json channel = storeChannel();
    EXPECT_EQ(channel.at("sequence"), lapsed.at("sequence").get<std::uint64_t>() + 1);
    EXPECT_EQ(channel.at("revision"), lapsed.at("revision"));
    EXPECT_NE(channel.at("manifest"), lapsed.at("manifest")) << "the manifest carries the sequence too";
    EXPECT_GT(parseUtcTime(channel.at("expires").get<std::string>()), utcNow() + std::chrono::hours(24 * 2));
    const auto after = client.update(gatewayUrl);
    EXPECT_TRUE(after.upToDate);
    EXPECT_EQ(after.version, "1.0");
}

}  // namespace
}  // namespace bwd::testing
