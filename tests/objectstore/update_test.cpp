// The launcher's update path (channel, manifest, plan, stage, switch) reading from
// the object store's bucket over HTTPS, alone and as a fleet behind the caching edge.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "store_fixture.hpp"
#include "support/random_bytes.hpp"
#include "support/child.hpp"

namespace bwd::testing {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

class UpdateTest : public StoreTest {};

TEST_F(UpdateTest, AGameInstallsAndUpdatesFromTheBucketOverHttps) {
    publishApp("v1", {"--files", "4"});
    const ReleaseManifest first = treeManifest();
    ASSERT_EQ(push().code, 0);
    const Client client(temp / "client");
    EXPECT_EQ(client.update(gatewayUrl).version, "1.0");
    EXPECT_NO_THROW(expectExactly(client.root, first));

    publishApp("v2", {"--version", "2.0", "--seed", "second", "--files", "5"});
    const ReleaseManifest second = treeManifest();
    const auto pushed = push();
    ASSERT_EQ(pushed.code, 0) << pushed.output;
    EXPECT_EQ(client.update(gatewayUrl).version, "2.0");
    EXPECT_NO_THROW(expectExactly(client.root, second));
}

// What the edge's access log says about one test's contents: per address, how often
// the store was asked, and the bytes the store and the edge sent.
struct EdgeTraffic {
    std::map<std::string, int> originFetches;
    std::uint64_t originBytes = 0;
    std::uint64_t edgeBytes = 0;
};

EdgeTraffic edgeTraffic(const fs::path& log, const std::string& blobsPath) {
    EdgeTraffic traffic;
    std::ifstream in(log);
    std::string line;
    // "<uri> <status> <cache status> <bytes sent> <bytes from the store>"
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string uri, status, cache, sent, received;
        fields >> uri >> status >> cache >> sent >> received;
        if (uri.rfind(blobsPath, 0) != 0) continue;
        traffic.edgeBytes += std::stoull(sent);
        if (received != "-") {
            ++traffic.originFetches[uri];
            traffic.originBytes += std::stoull(received);
        }
    }
    return traffic;
}

TEST_F(UpdateTest, AFleetUpdatingThroughTheEdgeWhileAReleaseIsPushedEndsWithWholeReleasesFetchedOnceFromTheStore) {
    // Contents that do not compress, so that the contents' bytes and not the answers'
    // headers make the store's traffic.
    const auto randomFiles = [](unsigned seed) {
        return [seed](const fs::path& app) {
            for (unsigned i = 0; i < 12; ++i)
                writeFile(app / "Contents/Resources" / ("pack-" + std::to_string(i)), randomBytes(65536, seed + i));
        };
    };
    publishApp("v1", {"--files", "1"}, randomFiles(100));
    const ReleaseManifest oldRelease = treeManifest();
    const auto first = push();
    ASSERT_EQ(first.code, 0) << first.output;
    publishApp("v2", {"--version", "2.0", "--files", "1"}, randomFiles(200));
    const ReleaseManifest newRelease = treeManifest();
    const std::string oldRevision = oldRelease.header.at("revision");
    const std::string newRevision = newRelease.header.at("revision");

    // Half the fleet starts at once, as the new release's push does; the other half
    // starts once the edge hands out the new channel, while the first may still be
    // at work. Each keeps its own installation, state and cache.
    constexpr int fleet = 50;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < fleet; ++i) clients.push_back(std::make_unique<Client>(temp / "fleet" / std::to_string(i)));
    std::vector<std::string> revisions(fleet);
    std::vector<std::string> failures(fleet);

    const auto arguments = pushArguments();
    const fs::path log = temp / "push.log";
    Child pushing(execWithOutputTo(arguments, log));
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < fleet; ++i) {
            threads.emplace_back([&, i] {
                try {
                    if (i % 2 == 1) {
                        while (channelSequence(edgeUrl) != 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    }
                    revisions[i] = clients[i]->update(edgeUrl).revision;
                } catch (const std::exception& error) {
                    failures[i] = error.what();
                }
            });
        }
    }
    ASSERT_EQ(pushing.exitCode(), 0) << readFile(log);

    int onNew = 0;
    for (int i = 0; i < fleet; ++i) {
        ASSERT_EQ(failures[i], "") << "client " << i;
        ASSERT_TRUE(revisions[i] == oldRevision || revisions[i] == newRevision) << "client " << i;
        const ReleaseManifest& installed = revisions[i] == newRevision ? newRelease : oldRelease;
        EXPECT_NO_THROW(expectExactly(clients[i]->root, installed)) << "client " << i;
        if (i % 2 == 1) {
            EXPECT_EQ(revisions[i], newRevision) << "client " << i << " started after the push";
        }
        if (revisions[i] == newRevision) ++onNew;
    }

    // Every content the fleet fetched came from the store once; the edge served the
    // rest from its cache.
    std::string edgeLog = runProgram({BWD_OBJECTSTORE, "edge-log"}).output;
    edgeLog.erase(edgeLog.find_last_not_of('\n') + 1);
    const EdgeTraffic traffic = edgeTraffic(edgeLog, "/tests/" + prefix + "/updates/blobs/");
    std::map<std::string, std::uint64_t> sizes;
    for (const auto* release : {&oldRelease, &newRelease}) {
        for (const auto& entry : release->files) {
            if (entry.type != EntryType::File) continue;
            for (const StoredBlob& blob : blobsOf(entry))
                sizes["/tests/" + prefix + "/updates/blobs/" + blob.sha256] = blob.bytes;
        }
    }
    std::uint64_t distinct = 0;
    for (const auto& [uri, fetches] : traffic.originFetches) {
        EXPECT_EQ(fetches, 1) << uri;
        ASSERT_TRUE(sizes.count(uri)) << uri;
        distinct += sizes[uri];
    }
    ASSERT_GT(distinct, 0u);
    EXPECT_LE(static_cast<double>(traffic.originBytes), 1.2 * static_cast<double>(distinct));
    EXPECT_GE(traffic.edgeBytes, static_cast<std::uint64_t>(fleet / 2) * distinct / 2);
    std::cout << "fleet of " << fleet << " (" << onNew << " on the new release): the store sent "
              << traffic.originBytes << " bytes of contents (" << distinct << " distinct), the edge "
              << traffic.edgeBytes << " bytes: " << static_cast<double>(traffic.edgeBytes) / traffic.originBytes
              << "x\n";
    RecordProperty("origin_bytes", std::to_string(traffic.originBytes));
    RecordProperty("edge_bytes", std::to_string(traffic.edgeBytes));
}

}  // namespace
}  // namespace bwd::testing
