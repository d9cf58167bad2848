// The downloads against the local update service (nginx over HTTPS), started once
// per ctest run by the "service" fixture; run alone, the suite starts it itself.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "bwd/settings.hpp"
#include "fs/hash.hpp"
#include "net/download.hpp"
#include "net/download_cache.hpp"
#include "net/transfer.hpp"
#include "net_fixture.hpp"
#include "support/program.hpp"
#include "support/random_bytes.hpp"

namespace bwd {
namespace {

namespace fs = std::filesystem;

const fs::path serviceDir = BWD_SERVICE_DIR;

// A child of this process, not of a shell: the script takes its lease for this process.
int service(const std::string& command) { return testing::runProgram({BWD_SERVICE_SCRIPT, command}).code; }

// Publishing here means writing files below the served root. The service picks them up from disk,
// so a test can add a file between two requests without a restart.
class ServiceTest : public testing::NetTest {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(service("start"), 0); }
    static void TearDownTestSuite() { service("stop"); }

    // This test's own release tree below the served root.
    const std::string folder = "net-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    // tree and base are built from folder, so folder has to stay declared above them: members are
    // initialised in declaration order. The process id keeps parallel runs apart and the counter
    // keeps the tests of one process apart, as in net-test-4711-0 and net-test-4711-1.
    const fs::path tree = serviceDir / "www" / folder;
    const std::string base = std::string(settings::serviceUrl) + "/" + folder;
    const fs::path cache = temp / "Downloads";

    void SetUp() override { fs::create_directories(cache); }
    void TearDown() override { fs::remove_all(tree); }

    // The blob is served under the SHA-256 of its bytes. The returned path is where the download
    // is to put it in the cache, where nothing exists yet.
    PendingDownload publishBlob(const std::string& bytes) {
        const std::string digest = sha256Hex(bytes);
        testing::writeFile(tree / "updates/blobs" / digest, bytes);
        return {digest, bytes.size(), cache / digest};
    }
    // Sends a HEAD request with the curl program, so the result is the status line and headers as
    // text. The path needs its leading slash because it is appended to base as it is.
    std::string headers(const std::string& path) {
        return testing::runProgram({"/usr/bin/curl", "-sSI", "--cacert", std::string(settings::caBundle), base + path})
            .output;
    }

    static inline std::atomic<int> counter{0};
};

TEST_F(ServiceTest, ABatchOfBlobsEndsVerifiedInTheCache) {
    std::vector<PendingDownload> downloads;
    // Sizes grow as 1000 * i * i: the first blob is empty, the second has 1000 bytes and the last
    // 1,521,000, about 20.5 MB together.
    for (unsigned i = 0; i < 40; ++i) downloads.push_back(publishBlob(testing::randomBytes(1000 * i * i, i)));
    std::vector<std::string> texts;
    downloadBatch(base, downloads, [&](const std::string& text) { texts.push_back(text); });
    std::uint64_t total = 0;
    for (const auto& item : downloads) {
        total += item.size;
        EXPECT_TRUE(cachedPayload(item.path, item.size, item.digest, {})) << item.digest;
    }
    // The last report has to show the whole batch as done, the empty blob included.
    EXPECT_EQ(texts.back(), downloadProgress(total, total));
}

TEST_F(ServiceTest, AnInterruptedBlobContinuesWithARangeTheServiceHonours) {
    const std::string bytes = testing::randomBytes(2 << 20, 5);
    const PendingDownload blob = publishBlob(bytes);
    // Stands for an earlier attempt that stopped after 700,000 of 2,097,152 bytes. The first
    // reported position below shows that the download went on from there and did not start at 0.
    testing::writeFile(blob.path.string() + ".part", bytes.substr(0, 700000));
    std::vector<std::uint64_t> positions;
    downloadURL(base + "/updates/blobs/" + blob.digest, blob.digest, blob.size, blob.path, {},
                [&](std::uint64_t position) { positions.push_back(position); });
    EXPECT_EQ(positions.front(), 700000u);
    EXPECT_EQ(testing::readFile(blob.path), bytes);

    // downloadURL does not hand out the HTTP status, so a plain fetch shows that the range was
    // answered with 206.
    std::ostringstream rest;
    Transfer transfer;
    transfer.out = &rest;
    transfer.offset = 2000000;
    // The limit counts the bytes from the offset on, not the whole file: here 97,152.
    transfer.limit = bytes.size() - 2000000;
    EXPECT_EQ(fetch(base + "/updates/blobs/" + blob.digest, transfer, 10000), 0);
    EXPECT_EQ(transfer.status, 206);
    EXPECT_EQ(rest.str(), bytes.substr(2000000));
}

TEST_F(ServiceTest, ARangePastTheEndIsRefusedAndNothingIsStored) {
    const PendingDownload blob = publishBlob(testing::randomBytes(1000, 6));
    std::ostringstream rest;
    Transfer transfer;
    transfer.out = &rest;
    transfer.offset = 5000;
    transfer.limit = 100;
    // libcurl itself ends a resumed request answered with 416 without an error; the
    // status is what tells the downloader to start over.
    fetch(base + "/updates/blobs/" + blob.digest, transfer, 10000);
    EXPECT_EQ(transfer.status, 416);
    EXPECT_EQ(rest.str(), "");
}

TEST_F(ServiceTest, TheChannelIsFetchedOrReportedAsNotPublished) {
    const std::string channel = "{\"payload\":\"e30=\",\"signature\":\"00\"}";
    // This request has to come before the file is written: the 404 it gets is what turns into
    // NoPublishedUpdate.
    EXPECT_THROW(get(base + "/updates/macos/latest.json", 10000, 65536, {}, true), NoPublishedUpdate);
    testing::writeFile(tree / "updates/macos/latest.json", channel);
    EXPECT_EQ(get(base + "/updates/macos/latest.json", 10000, 65536, {}, true), channel);
}

TEST_F(ServiceTest, ContentAddressedFilesAreImmutableAndTheChannelIsShortLived) {
    const PendingDownload blob = publishBlob("blob");
    testing::writeFile(tree / "updates/manifests" / blob.digest, "manifest");
    testing::writeFile(tree / "updates/macos/latest.json", "{}");
    const std::string immutable = "Cache-Control: public, max-age=31536000, immutable";
    // A name derived from the content can never stand for other bytes, so clients may keep the
    // file for a year (31,536,000 seconds).
    EXPECT_NE(headers("/updates/blobs/" + blob.digest).find(immutable), std::string::npos);
    EXPECT_NE(headers("/updates/manifests/" + blob.digest).find(immutable), std::string::npos);
    const std::string channel = headers("/updates/macos/latest.json");
    // The channel keeps its address while its content changes, so a client must ask again soon.
    EXPECT_EQ(channel.find("immutable"), std::string::npos);
    EXPECT_NE(channel.find("Cache-Control: public, max-age=30"), std::string::npos);
}

}  // namespace
}  // namespace bwd
