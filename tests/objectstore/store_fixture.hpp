#pragma once

// Tests against the real object store (scripts/objectstore: a one-node Ceph
// cluster with its S3 gateway, and the caching edge in front of it), which ctest
// starts once per run (fixture "objectstore"). Each test pushes below a prefix of
// its own in the bucket "tests".

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "release/manifest.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "tools/client/headless_update.hpp"

namespace bwd::testing {

// Headers (names in lower case) and status of a plain, unsigned HEAD request.
struct HeadAnswer {
    long status = 0;
    std::map<std::string, std::string> headers;
};
HeadAnswer head(const std::string& url);

// One installation that the launcher's update path keeps: the game app, its state
// folder and download cache.
struct Client {
    std::filesystem::path root;
    std::filesystem::path state;
    std::filesystem::path cache;

    explicit Client(const std::filesystem::path& base);
    // Brings the installation to the release the service at `url` publishes, the way
    // the launcher does (tools/client's headless update).
    HeadlessUpdate update(const std::string& url) const;
};

// Throws unless the tree at root is exactly the release of the manifest: every
// listed entry as listed, and nothing more.
void expectExactly(const std::filesystem::path& root, const ReleaseManifest& manifest);

class StoreTest : public ::testing::Test {
protected:
    StoreTest();
    ~StoreTest() override;

    // bwd-publish with arguments (the store's keys in its environment).
    ProgramResult publishTool(const std::vector<std::string>& arguments) const;
    // Makes a sample game app (make-sample-game options) and publishes it into tree.
    // `addToApp`, when set, changes the made app before it is published.
    void publishApp(const std::string& name, const std::vector<std::string>& options,
                    const std::function<void(const std::filesystem::path&)>& addToApp = {});
    // The names of the blobs the tree's current manifest names, in name order.
    std::set<std::string> treeBlobs() const;
    // `bwd-publish push tree` to this test's prefix, with extra arguments.
    ProgramResult push(const std::vector<std::string>& extra = {}) const;
    std::vector<std::string> pushArguments(const std::vector<std::string>& extra = {}) const;
    // The same for the tree at `from`.
    std::vector<std::string> pushArgumentsOf(const std::filesystem::path& from,
                                             const std::vector<std::string>& extra = {}) const;
    // The manifest the tree's channel names now, read from the tree.
    ReleaseManifest treeManifest() const;
    // The name of the manifest the tree's channel names.
    std::string treeManifestDigest() const;
    // A request to the store by curl, a client of the store's own, signed with the
    // store's keys (read from a file, never from the command line): arguments
    // follow curl's fixed ones.
    ProgramResult storeRequest(const std::vector<std::string>& arguments) const;
    // The sequence of the channel readers find at url (the gateway or the edge).
    std::uint64_t channelSequence(const std::string& url) const;

    TempDir temp;
    ScopedHome home{temp / "home"};
    std::string gateway;  // https://127.0.0.1:<port>
    std::string edge;
    std::string ca;
    std::string credentialsFile;
    std::string prefix;      // "p<random>", this test's folder in the bucket
    std::string target;      // s3://tests/<prefix>
    std::string gatewayUrl;  // where readers find the tree at the gateway
    std::string edgeUrl;     // and through the edge
    std::string accessKey;
    std::string secretKey;
    std::filesystem::path tree = temp / "tree";
};

}  // namespace bwd::testing
