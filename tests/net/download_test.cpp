#include "net/download.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "fs/hash.hpp"
#include "net/transfer.hpp"
#include "net_fixture.hpp"
#include "support/errors.hpp"
#include "support/child.hpp"
#include "support/https_server.hpp"

namespace bwd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::errorOf;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpsServer;

const char* const couldNotFinish =
    "Download could not finish. Open the updater to resume; your current game is unchanged.";

class DownloadTest : public testing::NetTest {
protected:
    const std::string file = testing::content(300000, 7);
    const std::string digest = sha256Hex(file);
    const fs::path cache = temp / "Downloads";
    const fs::path target = cache / digest;
    const fs::path part = cache / (digest + ".part");

    void SetUp() override { fs::create_directories(cache); }

    HttpsServer::Handler serveFile() const {
        return [this](const HttpRequest& request) { return testing::fileReply(request, file); };
    }
    void writePart(const std::string& bytes) const { testing::writeFile(part, bytes); }
    std::string blobUrl(const HttpsServer& server) const { return server.url() + "/updates/blobs/" + digest; }
};

TEST_F(DownloadTest, AFreshDownloadEndsAsTheVerifiedFileUnderItsDigest) {
    HttpsServer server(serveFile());
    std::vector<std::string> texts;
    std::vector<std::uint64_t> positions;
    downloadURL(blobUrl(server), digest, file.size(), target, [&](const std::string& t) { texts.push_back(t); },
                [&](std::uint64_t p) { positions.push_back(p); });
    EXPECT_EQ(testing::readFile(target), file);
    EXPECT_FALSE(fs::exists(part));
    ASSERT_FALSE(positions.empty());
    EXPECT_EQ(positions.front(), 0u);
    EXPECT_EQ(positions.back(), file.size());
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), downloadProgress(file.size(), file.size()));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(server.requests()[0].rangeStart);
}

TEST_F(DownloadTest, DownloadAsksTheServiceForTheBlobByItsDigest) {
    HttpsServer server(serveFile());
    download(server.url(), digest, file.size(), target, {});
    EXPECT_EQ(testing::readFile(target), file);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/updates/blobs/" + digest);
}

TEST_F(DownloadTest, APartialFileIsResumedFromItsLength) {
    HttpsServer server(serveFile());
    writePart(file.substr(0, 123456));
    std::vector<std::uint64_t> positions;
    downloadURL(blobUrl(server), digest, file.size(), target, {}, [&](std::uint64_t p) { positions.push_back(p); });
    EXPECT_EQ(testing::readFile(target), file);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].rangeStart, 123456u);
    EXPECT_EQ(positions.front(), 123456u);
}

TEST_F(DownloadTest, ACompletePartialFileIsOnlyVerifiedOrDiscardedAndFetchedAgainAtOnce) {
    struct Case {
        const char* name;
        std::string part;
        std::size_t requests;
    } cases[] = {
        {"complete and correct", file, 0},
        {"complete but corrupt", std::string(file.size(), 'x'), 1},
        {"longer than the file", file + "extra", 1},
    };
    for (const Case& c : cases) {
        HttpsServer server(serveFile());
        fs::remove(target);
        writePart(c.part);
        const auto start = steady_clock::now();
        downloadURL(blobUrl(server), digest, file.size(), target, {}, {});
        EXPECT_EQ(testing::readFile(target), file) << c.name;
        EXPECT_FALSE(fs::exists(part)) << c.name;
        // Within the first attempt: no retry pause.
        EXPECT_LT(steady_clock::now() - start, milliseconds(900)) << c.name;
        ASSERT_EQ(server.requests().size(), c.requests) << c.name;
        if (c.requests) {
            EXPECT_FALSE(server.requests()[0].rangeStart) << c.name;
        }
    }
}

TEST_F(DownloadTest, WhatTheFirstFailedAnswerLeavesDecidesWhereTheNextAttemptStarts) {
    struct Case {
        const char* name;
        HttpReply first;
        std::optional<std::uint64_t> nextRange;
    } cases[] = {
        {"range answered with 200", {200, file}, std::nullopt},
        {"416", {416, ""}, std::nullopt},
        {"503 with a page", {503, "busy"}, 100000},
        {"empty 503", {503, ""}, 100000},
        {"404", {404, "gone"}, 100000},
        {"connection dropped", [] {
             HttpReply r;
             r.hangUp = true;
             return r;
         }(), 100000},
    };
    for (const Case& c : cases) {
        fs::remove(target);
        writePart(file.substr(0, 100000));
        std::atomic<int> count{0};
        HttpsServer server([&](const HttpRequest& request) {
            return count++ == 0 ? c.first : testing::fileReply(request, file);
        });
        std::vector<std::string> texts;
        const auto start = steady_clock::now();
        downloadURL(blobUrl(server), digest, file.size(), target, [&](const std::string& t) { texts.push_back(t); },
                    {});
        const auto elapsed = steady_clock::now() - start;
        EXPECT_EQ(testing::readFile(target), file) << c.name;
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u) << c.name;
        EXPECT_EQ(requests[0].rangeStart, 100000u) << c.name;
        EXPECT_EQ(requests[1].rangeStart, c.nextRange) << c.name;
        // One pause of 1 s between the attempts, announced and then counted down.
        EXPECT_GE(elapsed, milliseconds(1000)) << c.name;
        EXPECT_LT(elapsed, milliseconds(1900)) << c.name;
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "Download interrupted. Retrying..."), 1) << c.name;
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "Retrying download..."), 10) << c.name;
    }
}

TEST_F(DownloadTest, ATruncatedAnswerIsContinuedFromWhatArrived) {
    std::atomic<int> count{0};
    HttpsServer server([&](const HttpRequest& request) {
        HttpReply reply = testing::fileReply(request, file);
        if (count++ == 0) reply.truncateAfter = 50000;
        return reply;
    });
    downloadURL(blobUrl(server), digest, file.size(), target, {}, {});
    EXPECT_EQ(testing::readFile(target), file);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].rangeStart);
    EXPECT_EQ(requests[1].rangeStart, 50000u);
}

TEST_F(DownloadTest, WrongBytesAreDiscardedAndTheNextAttemptStartsOver) {
    std::atomic<int> count{0};
    const std::string wrong = testing::content(file.size(), 99);
    HttpsServer server([&](const HttpRequest& request) {
        return testing::fileReply(request, count++ == 0 ? wrong : file);
    });
    downloadURL(blobUrl(server), digest, file.size(), target, {}, {});
    EXPECT_EQ(testing::readFile(target), file);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[1].rangeStart);
}

TEST_F(DownloadTest, ThreeFailedAttemptsGiveUpAfterSevenSecondsAndKeepThePartialFile) {
    HttpsServer server([](const HttpRequest&) { return HttpReply{503, "busy"}; });
    writePart(file.substr(0, 4242));
    std::vector<std::string> texts;
    const auto start = steady_clock::now();
    EXPECT_EQ(errorOf([&] {
                  downloadURL(blobUrl(server), digest, file.size(), target,
                              [&](const std::string& t) { texts.push_back(t); }, {});
              }),
              couldNotFinish);
    const auto elapsed = steady_clock::now() - start;
    EXPECT_GE(elapsed, milliseconds(7000));
    EXPECT_LT(elapsed, milliseconds(9000));
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(testing::readFile(part), file.substr(0, 4242));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Retrying download..."), 70);
}

TEST_F(DownloadTest, LinksInTheCacheAreRefused) {
    HttpsServer server(serveFile());
    fs::create_directories(temp / "elsewhere");
    struct Case {
        const char* name;
        fs::path link;
    } cases[] = {{"final name", target}, {"partial file", part}};
    for (const Case& c : cases) {
        fs::create_symlink(temp / "elsewhere" / "x", c.link);
        EXPECT_EQ(errorOf([&] { downloadURL(blobUrl(server), digest, file.size(), target, {}, {}); }),
                  "Unsafe download cache path.")
            << c.name;
        fs::remove(c.link);
        EXPECT_FALSE(fs::exists(temp / "elsewhere" / "x")) << c.name;
    }
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(DownloadTest, APartialFileThatCannotBeCreatedIsReported) {
    HttpsServer server(serveFile());
    testing::TmpfsMount readOnly(temp / "ro", 1 << 20, /*readOnly=*/true);
    EXPECT_EQ(errorOf([&] { downloadURL(blobUrl(server), digest, file.size(), temp / "ro" / digest, {}, {}); }),
              "Cannot save update download.");
    EXPECT_EQ(errorOf([&] { downloadURL(blobUrl(server), digest, file.size(), temp / "missing" / digest, {}, {}); }),
              "Cannot save update download.");
}

TEST_F(DownloadTest, ASinkThatThrowsEndsTheDownloadAtOnceAndKeepsThePartialFile) {
    HttpsServer server([this](const HttpRequest& request) {
        HttpReply reply = testing::fileReply(request, file);
        reply.bytesPerSecond = 200000;
        return reply;
    });
    const auto start = steady_clock::now();
    EXPECT_EQ(errorOf([&] {
                  downloadURL(blobUrl(server), digest, file.size(), target, {}, [](std::uint64_t position) {
                      if (position > 20000) throw std::runtime_error("Download cancelled.");
                  });
              }),
              "Download cancelled.");
    EXPECT_LT(steady_clock::now() - start, milliseconds(900));
    EXPECT_EQ(server.requests().size(), 1u);
    ASSERT_TRUE(fs::exists(part));
    const std::string kept = testing::readFile(part);
    EXPECT_GT(kept.size(), 20000u);
    EXPECT_EQ(kept, file.substr(0, kept.size()));
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(DownloadTest, ACancelDuringTheRetryPauseEndsItWithinAStep) {
    HttpsServer server([](const HttpRequest&) { return HttpReply{503, ""}; });
    steady_clock::time_point asked{};
    const auto start = steady_clock::now();
    EXPECT_EQ(errorOf([&] {
                  downloadURL(blobUrl(server), digest, file.size(), target,
                              [&](const std::string& text) {
                                  if (text != "Retrying download...") return;
                                  if (asked == steady_clock::time_point{}) asked = steady_clock::now();
                                  if (steady_clock::now() - asked > milliseconds(250))
                                      throw std::runtime_error("Update cancelled. Your current game is ready to play.");
                              },
                              {});
              }),
              "Update cancelled. Your current game is ready to play.");
    EXPECT_LT(steady_clock::now() - start, milliseconds(900));
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(DownloadTest, ALargeDownloadIsVerifiedAsItArrivesFreshResumedOrWrong) {
    const std::string large = testing::content(9 << 20, 13);
    const std::string largeDigest = sha256Hex(large);
    const fs::path largeTarget = cache / largeDigest;
    const fs::path largePart = cache / (largeDigest + ".part");
    struct Case {
        const char* name;
        std::size_t partLength;
        std::string firstAnswer;  // what the server sends first
        std::size_t requests;
    } cases[] = {
        {"fresh", 0, large, 1},
        {"resumed", 5 << 20, large, 1},
        {"wrong bytes first", 0, testing::content(large.size(), 14), 2},
        {"resumed onto a wrong prefix", 5 << 20, large, 2},
    };
    for (const Case& c : cases) {
        fs::remove(largeTarget);
        fs::remove(largePart);
        if (c.partLength) {
            const bool wrongPrefix = std::string(c.name).find("wrong prefix") != std::string::npos;
            testing::writeFile(largePart, (wrongPrefix ? testing::content(c.partLength, 15) : large).substr(0, c.partLength));
        }
        std::atomic<int> count{0};
        HttpsServer server([&](const HttpRequest& request) {
            return testing::fileReply(request, count++ == 0 ? c.firstAnswer : large);
        });
        downloadURL(server.url() + "/updates/blobs/" + largeDigest, largeDigest, large.size(), largeTarget, {}, {});
        EXPECT_EQ(hashFile(largeTarget), largeDigest) << c.name;
        EXPECT_FALSE(fs::exists(largePart)) << c.name;
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), c.requests) << c.name;
        if (c.partLength) {
            EXPECT_EQ(requests[0].rangeStart, c.partLength) << c.name;
        }
        if (c.requests == 2) {
            EXPECT_FALSE(requests[1].rangeStart) << c.name;
        }
    }
}

// The whole process dies in the middle of a transfer; the next run continues from
// the partial file's length, and no file ever shows under the digest name early.
TEST_F(DownloadTest, ADownloadKilledWithItsProcessResumesFromThePartialFile) {
    const std::string big = testing::content(3 << 20, 11);
    const std::string bigDigest = sha256Hex(big);
    const fs::path bigTarget = cache / bigDigest;
    const fs::path bigPart = cache / (bigDigest + ".part");
    HttpsServer server([&](const HttpRequest& request) {
        HttpReply reply = testing::fileReply(request, big);
        reply.bytesPerSecond = 2 << 20;
        return reply;
    });
    const std::string url = server.url() + "/updates/blobs/" + bigDigest;
    const std::string size = std::to_string(big.size());
    {
        testing::Child child([&] {
            execl(BWD_DOWNLOAD_TOOL, BWD_DOWNLOAD_TOOL, url.c_str(), bigDigest.c_str(), size.c_str(),
                  bigTarget.c_str(), static_cast<char*>(nullptr));
            return 98;
        });
        const auto deadline = steady_clock::now() + seconds(10);
        std::error_code error;
        while (fs::file_size(bigPart, error) < (1u << 20) || error) {
            ASSERT_LT(steady_clock::now(), deadline) << "the child never wrote 1 MiB";
            ASSERT_FALSE(fs::exists(bigTarget));
            std::this_thread::sleep_for(milliseconds(5));
        }
        child.kill(SIGKILL);
        EXPECT_EQ(child.exitCode(), -SIGKILL);
    }
    ASSERT_FALSE(fs::exists(bigTarget));
    const std::uint64_t kept = fs::file_size(bigPart);
    ASSERT_GE(kept, 1u << 20);
    ASSERT_LT(kept, big.size());
    EXPECT_EQ(testing::readFile(bigPart), big.substr(0, kept));

    testing::Child rerun([&] {
        execl(BWD_DOWNLOAD_TOOL, BWD_DOWNLOAD_TOOL, url.c_str(), bigDigest.c_str(), size.c_str(), bigTarget.c_str(),
              static_cast<char*>(nullptr));
        return 98;
    });
    EXPECT_EQ(rerun.exitCode(), 0);
    EXPECT_EQ(hashFile(bigTarget), bigDigest);
    EXPECT_FALSE(fs::exists(bigPart));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].rangeStart);
    EXPECT_EQ(requests[1].rangeStart, kept);
}

}  // namespace
}  // namespace bwd
