// The store away, the edge in front of it still there: launchers keep updating from
// what the edge holds.

#include <chrono>
#include <iostream>
#include <thread>

#include "store_fixture.hpp"

namespace bwd::testing {
namespace {
namespace fs = std::filesystem;

// The store's gateway stopped for the scope; started again on the way out, even
// after a failure, so that the tests after this one find the store.
class GatewayStopped {
public:
    GatewayStopped() {
        const auto stopped = runProgram({BWD_OBJECTSTORE, "gateway", "stop"});
        if (stopped.code != 0) throw std::runtime_error("cannot stop the gateway: " + stopped.output);
    }
    ~GatewayStopped() {
        const auto started = runProgram({BWD_OBJECTSTORE, "gateway", "start"});
        if (started.code != 0) std::cerr << "cannot start the gateway again: " << started.output << "\n";
    }
    GatewayStopped(const GatewayStopped&) = delete;
    GatewayStopped& operator=(const GatewayStopped&) = delete;
};

class OutageTest : public StoreTest {};

TEST_F(OutageTest, WithTheStoreStoppedAFleetThroughTheEdgeStillUpdatesFromWhatTheEdgeHolds) {
    publishApp("v1", {"--files", "4"});
    const ReleaseManifest release = treeManifest();
    const auto pushed = push();
    ASSERT_EQ(pushed.code, 0) << pushed.output;
    // One launcher through the edge: the edge now holds the channel, the manifest
    // and every content.
    const Client first(temp / "first");
    ASSERT_EQ(first.update(edgeUrl).version, "1.0");

    const GatewayStopped outage;
    EXPECT_THROW(head(gatewayUrl + "/updates/macos/latest.json"), std::runtime_error) << "the store is away";
    // The edge's channel expires within its five seconds; from then on the edge
    // asks the store, fails, and hands out what it holds, marked STALE.
    const std::string channel = edgeUrl + "/updates/macos/latest.json";
    for (HeadAnswer answer = head(channel); answer.headers["x-cache"] != "STALE"; answer = head(channel)) {
        ASSERT_EQ(answer.status, 200) << "x-cache: " << answer.headers["x-cache"];
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    constexpr int fleet = 8;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < fleet; ++i) clients.push_back(std::make_unique<Client>(temp / "fleet" / std::to_string(i)));
    std::vector<std::string> versions(fleet);
    std::vector<std::string> failures(fleet);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < fleet; ++i) {
            threads.emplace_back([&, i] {
                try {
                    versions[i] = clients[i]->update(edgeUrl).version;
                } catch (const std::exception& error) {
                    failures[i] = error.what();
                }
            });
        }
    }
    for (int i = 0; i < fleet; ++i) {
        EXPECT_EQ(failures[i], "") << "client " << i;
        EXPECT_EQ(versions[i], "1.0") << "client " << i;
        EXPECT_NO_THROW(expectExactly(clients[i]->root, release)) << "client " << i;
    }
    EXPECT_EQ(head(channel).headers["x-cache"], "STALE") << "the store stayed away throughout";
}

}  // namespace
}  // namespace bwd::testing
