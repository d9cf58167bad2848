/*
 * Checks fetch and get against HTTPS servers that run inside the test process, and a few pure
 * helper functions against tables. A test gives HttpsServer a handler, sends a request to its
 * address, then compares the fields of the Transfer with the requests and connections the server
 * recorded. fetch returns a libcurl result code and leaves status, location and byte count in the
 * Transfer; the body goes to the stream in out, or to the body field if no stream is set. get
 * builds on the same rules but returns the document or throws an exception with a text for the
 * player. The body limit, offset and sinks have to be set before fetch is called.
 */
#include "net/transfer.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <curl/curl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "platform/unique_fd.hpp"
#include "net_fixture.hpp"
#include "support/random_bytes.hpp"
#include "support/https_server.hpp"

namespace bwd {
namespace {

using namespace std::chrono;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpsServer;

// Adds nothing to the base fixture but the name these tests are grouped under.
class TransferTest : public testing::NetTest {};

// The reply is captured by value, so the handler can outlive the argument. It ignores the request,
// ranges included, which lets a test send an answer that does not fit what was asked.
HttpsServer::Handler always(HttpReply reply) {
    return [reply](const HttpRequest&) { return reply; };
}

// A content length of -1 stands for unknown, which keeps an answer without the header apart from
// one that announces 0 bytes.
Transfer freshTransfer() {
    Transfer transfer;
    transfer.contentLength = -1;
    transfer.lastTick = steady_clock::now();
    return transfer;
}

// Turns the outcome of a call into one string that a table can hold. NoPublishedUpdate gets a
// prefix, so it cannot be confused with another error of the same text. An exception that is no
// std::runtime_error passes through and fails the test.
std::string runtimeMessage(const std::function<void()>& action) {
    try {
        action();
    } catch (const NoPublishedUpdate& e) {
        return std::string("NoPublishedUpdate: ") + e.what();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    // Matches none of the expected messages, so a call that should throw but returns is noticed.
    return "no error";
}

TEST_F(TransferTest, AddressesThatAreNotLowercaseHttpsAreRefusedBeforeAnyConnection) {
    HttpsServer server(always({200, "x"}));
    const std::string hostPort = server.url().substr(8);
    for (const std::string& url : {"http://" + hostPort + "/a", "HTTPS://" + hostPort + "/a",
                                   "Https://" + hostPort + "/a", "ftp://" + hostPort + "/a", hostPort + "/a"}) {
        Transfer transfer = freshTransfer();
        transfer.limit = 10;
        EXPECT_EQ(runtimeMessage([&] { fetch(url, transfer, 2000); }), "Updates require HTTPS.") << url;
        EXPECT_EQ(runtimeMessage([&] { get(url, 2000, 10, {}, true); }), "Updates require HTTPS.") << url;
    }
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(TransferTest, GetReturnsTheBodyOfAPlainGetWithTheUpdaterUserAgent) {
    HttpsServer server(always({200, "{\"revision\":1}"}));
    EXPECT_EQ(get(server.url() + "/updates/macos/latest.json", 5000, 65536, {}, true), "{\"revision\":1}");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/updates/macos/latest.json");
    EXPECT_EQ(requests[0].headers.at("user-agent"), "bwd-updater/1");
    // A request that starts at the beginning must not carry a Range header, or the server could
    // answer with 206.
    EXPECT_FALSE(requests[0].rangeStart);
    EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
}

TEST_F(TransferTest, GetAcceptsABodyOfExactlyTheLimitAndRefusesOneByteMore) {
    const std::string body = testing::randomBytes(65536, 1);
    HttpsServer server(always({200, body}));
    // The body stays at 65,536 bytes and only the limit changes: 65,535 makes the same body one
    // byte too long. An oversized document is reported like an unreachable server and is not
    // returned cut short.
    struct Case {
        const char* name;
        std::uint64_t maxBytes;
        bool ok;
    } cases[] = {{"exactly the limit", 65536, true}, {"one byte over", 65535, false}, {"far over", 100, false}};
    for (const Case& c : cases) {
        if (c.ok) {
            EXPECT_EQ(get(server.url() + "/doc", 5000, c.maxBytes, {}, false), body) << c.name;
        } else {
            EXPECT_EQ(runtimeMessage([&] { get(server.url() + "/doc", 5000, c.maxBytes, {}, false); }),
                      "The update server is unavailable. Your installed game is ready to play.")
                << c.name;
        }
    }
}

TEST_F(TransferTest, OnlyA404AskedToMeanNothingPublishedBecomesNoPublishedUpdate) {
    const std::string unavailable = "The update server is unavailable. Your installed game is ready to play.";
    // Both the status and the flag have to match: a 404 without the flag is an ordinary failure,
    // and so is a 503 with it. The 204 row shows that a success status is not enough when it
    // brings no document.
    struct Case {
        const char* name;
        HttpReply reply;
        bool notFoundMeansNoUpdate;
        std::string expected;
    } cases[] = {
        {"404 as nothing published", {404, "<html>not found</html>"}, true,
         "NoPublishedUpdate: No updates published yet."},
        {"empty 404 as nothing published", {404, ""}, true, "NoPublishedUpdate: No updates published yet."},
        {"404 of a manifest", {404, "not found"}, false, unavailable},
        {"503 of the channel", {503, "busy"}, true, unavailable},
        {"redirect of the channel", testing::redirectReply(302, "https://127.0.0.1:1/elsewhere"), true,
         unavailable},
        {"204 without a document", {204, ""}, true, unavailable},
    };
    for (const Case& c : cases) {
        HttpsServer server(always(c.reply));
        EXPECT_EQ(runtimeMessage([&] { get(server.url() + "/doc", 5000, 65536, {}, c.notFoundMeansNoUpdate); }),
                  c.expected)
            << c.name;
    }
}

TEST_F(TransferTest, GetAsksAgainAfterALostConnectionLikeADownloadButNotAfterARefusal) {
    const std::string unavailable = "The update server is unavailable. Your installed game is ready to play.";
    HttpReply hangUp;
    hangUp.hangUp = true;
    struct Case {
        const char* name;
        HttpReply failure;
        int failures;  // answers with `failure` before the document
        std::string expected;
        // Counts every attempt, the successful one included: two failures and then the document
        // make three requests.
        std::size_t requests;
    } cases[] = {
        {"two server errors, then the document", {503, "busy"}, 2, "document", 3},
        {"a connection closed without a word, then the document", hangUp, 1, "document", 2},
        {"a refusal is not asked again", {403, "no"}, 1, unavailable, 1},
    };
    for (const Case& c : cases) {
        // Declared before the server, so it is destroyed after it and the handler never sees a
        // dead counter. It is atomic because the handler runs on a thread of the server while this
        // one waits in get.
        std::atomic<int> served{0};
        // With failures = 2, the counter reads 0 and 1 for the first two requests, which fail, and
        // 2 for the third, which gets the document.
        HttpsServer server(
            [&](const HttpRequest&) { return served++ < c.failures ? c.failure : HttpReply(200, "document"); });
        std::string outcome;
        try {
            outcome = get(server.url() + "/doc", 30000, 100, {}, true);
        } catch (const std::runtime_error& error) {
            // A failure's text lands in the same variable as a document, so one comparison covers
            // both endings.
            outcome = error.what();
        }
        EXPECT_EQ(outcome, c.expected) << c.name;
        EXPECT_EQ(server.requests().size(), c.requests) << c.name;
    }
}

TEST_F(TransferTest, GetReportsFetchingUpdateDetailsWhileTheDocumentArrives) {
    HttpReply slow{200, testing::randomBytes(40000, 1)};
    // 40,000 bytes at 100,000 per second take about 0.4 s, long enough for several reports at 50
    // ms intervals.
    slow.bytesPerSecond = 100000;
    HttpsServer server(always(slow));
    std::vector<std::string> texts;
    const auto start = steady_clock::now();
    steady_clock::time_point first{};
    get(server.url() + "/doc", 5000, 65536,
        [&](const std::string& text) {
            // Only the first report sets the time, so it has to be taken before the text is added.
            if (texts.empty()) first = steady_clock::now();
            texts.push_back(text);
        },
        true);
    const auto elapsed = steady_clock::now() - start;
    ASSERT_FALSE(texts.empty());
    for (const auto& text : texts) EXPECT_EQ(text, "Fetching update details...");
    EXPECT_GE(first - start, milliseconds(50));
    // One report per 50 ms at most, the first 50 ms after the start, however long
    // the body took to arrive.
    EXPECT_LE(texts.size() * milliseconds(50), elapsed);
}

TEST_F(TransferTest, RedirectsAreReportedAndNeverFollowed) {
    for (int status : {301, 302, 303, 307, 308}) {
        // The target is an address where no server of this test listens. Following it would show
        // up as a connection error and not as result 0.
        HttpsServer server(always(testing::redirectReply(status, "https://127.0.0.1:1/archive/download.dmg")));
        Transfer transfer = freshTransfer();
        transfer.headOnly = true;
        EXPECT_EQ(fetch(server.url() + "/mac", transfer, 10000), 0) << status;
        EXPECT_EQ(transfer.status, status);
        EXPECT_EQ(transfer.location, "https://127.0.0.1:1/archive/download.dmg") << status;
        // One request in all: the redirect did not cause a second one to the same server either.
        EXPECT_EQ(server.requests().size(), 1u) << status;
        EXPECT_EQ(server.requests()[0].method, "HEAD") << status;
    }
}

TEST_F(TransferTest, ARelativeRedirectIsReportedAsAnAbsoluteAddress) {
    HttpsServer server(always(testing::redirectReply(302, "/releases/versions/1.0/download.dmg")));
    Transfer transfer = freshTransfer();
    transfer.headOnly = true;
    EXPECT_EQ(fetch(server.url() + "/mac", transfer, 10000), 0);
    // The relative target starts with a slash, so it replaces the whole path /mac and keeps
    // scheme, host and port of the request.
    EXPECT_EQ(transfer.location, server.url() + "/releases/versions/1.0/download.dmg");
}

TEST_F(TransferTest, HeadReportsTheContentLengthOrMinusOneWithoutIt) {
    struct Case {
        const char* name;
        bool withLength;
        std::int64_t expected;
    } cases[] = {{"with Content-Length", true, 123456}, {"without Content-Length", false, -1}};
    for (const Case& c : cases) {
        HttpReply reply{200, std::string(123456, 'x')};
        // Switches only the header off; the reply still has its 123,456 bytes.
        reply.contentLength = c.withLength;
        HttpsServer server(always(reply));
        Transfer transfer = freshTransfer();
        transfer.headOnly = true;
        EXPECT_EQ(fetch(server.url() + "/download.dmg", transfer, 10000), 0) << c.name;
        EXPECT_EQ(transfer.status, 200) << c.name;
        EXPECT_EQ(transfer.contentLength, c.expected) << c.name;
        // An answer to HEAD has no body, so nothing is counted as received even when a length is
        // announced.
        EXPECT_EQ(transfer.received, 0u) << c.name;
        EXPECT_TRUE(transfer.location.empty()) << c.name;
    }
}

// The output is taken to hold the first 30,000 bytes already. Appending a 200 answer, which starts
// at byte 0, would leave a file of 130,000 bytes with its beginning repeated, so that answer has
// to be refused as a whole.
TEST_F(TransferTest, AResumedRequestAppendsOnlyAPartialContentAnswer) {
    const std::string file = testing::randomBytes(100000, 1);
    struct Case {
        const char* name;
        bool honoursRange;
        long status;
        bool ok;
    } cases[] = {{"206 with the rest", true, 206, true}, {"200 with the whole file", false, 200, false}};
    for (const Case& c : cases) {
        HttpsServer server([&](const HttpRequest& request) {
            if (c.honoursRange) return testing::fileReply(request, file);
            // A server may ignore a Range header and send the whole file with 200.
            return HttpReply{200, file};
        });
        std::ostringstream out;
        Transfer transfer = freshTransfer();
        transfer.out = &out;
        transfer.offset = 30000;
        // The rest of the file: 100,000 - 30,000.
        transfer.limit = 70000;
        const int result = fetch(server.url() + "/blob", transfer, 0);
        EXPECT_EQ(transfer.status, c.status) << c.name;
        ASSERT_EQ(server.requests().size(), 1u) << c.name;
        EXPECT_EQ(server.requests()[0].rangeStart, 30000u) << c.name;
        if (c.ok) {
            EXPECT_EQ(result, 0) << c.name;
            EXPECT_EQ(out.str(), file.substr(30000)) << c.name;
            EXPECT_EQ(transfer.received, 70000u) << c.name;
        } else {
            EXPECT_NE(result, 0) << c.name;
            EXPECT_EQ(out.str(), "") << c.name;
            EXPECT_EQ(transfer.received, 0u) << c.name;
        }
    }
}

TEST_F(TransferTest, ErrorAnswersAndBodiesOverTheLimitAreNeverStored) {
    struct Case {
        const char* name;
        HttpReply reply;
        std::uint64_t limit;
        std::uint64_t stored;
    } cases[] = {
        {"503 with a page", {503, "<html>busy</html>"}, 1000, 0},
        {"404 with a page", {404, "<html>gone</html>"}, 1000, 0},
        {"200 one byte over the limit", {200, std::string(1001, 'x')}, 1000, 0},
    };
    for (const Case& c : cases) {
        HttpsServer server(always(c.reply));
        std::ostringstream out;
        Transfer transfer = freshTransfer();
        transfer.out = &out;
        transfer.limit = c.limit;
        // Refusing a body makes libcurl end the transfer with a write error, whatever the reason
        // was. The result alone therefore does not tell a 404 from a body that is too long; the
        // status checked below does.
        EXPECT_EQ(fetch(server.url() + "/blob", transfer, 0), CURLE_WRITE_ERROR) << c.name;
        // For the 1,001-byte body this means that the first 1,000 bytes are not kept either.
        EXPECT_EQ(out.str().size(), c.stored) << c.name;
        EXPECT_EQ(transfer.status, c.reply.status) << c.name;
    }
}

TEST_F(TransferTest, AStreamThatFailsRefusesTheBody) {
    HttpsServer server(always({200, "abc"}));
    std::ostringstream out;
    // With badbit set from the start, every write to the stream fails, as on a full disk.
    out.setstate(std::ios::badbit);
    Transfer transfer = freshTransfer();
    transfer.out = &out;
    transfer.limit = 10;
    EXPECT_EQ(fetch(server.url() + "/blob", transfer, 0), CURLE_WRITE_ERROR);
    // received counts only what the stream took. Counting refused bytes would make a later resume
    // start too far into the file.
    EXPECT_EQ(transfer.received, 0u);
}

TEST_F(TransferTest, ATruncatedBodyIsAFailureWithTheBytesThatArrived) {
    HttpReply reply{200, testing::randomBytes(50000, 1)};
    // The reply announces 50,000 bytes but the connection ends after 20,000. That gap is what
    // libcurl reports as a partial file.
    reply.truncateAfter = 20000;
    HttpsServer server(always(reply));
    std::ostringstream out;
    Transfer transfer = freshTransfer();
    transfer.out = &out;
    transfer.limit = 50000;
    EXPECT_EQ(fetch(server.url() + "/blob", transfer, 0), CURLE_PARTIAL_FILE);
    // The bytes that arrived stay in the output, so a download can go on from offset 20,000.
    EXPECT_EQ(out.str(), reply.body.substr(0, 20000));
}

TEST_F(TransferTest, ASinkThatThrowsAbortsTheTransferWithItsMessage) {
    // A body that stalls half way: only the sink can end the transfer.
    HttpReply stalled{200, testing::randomBytes(200000, 1)};
    stalled.stallAfter = 100000;
    HttpsServer server(always(stalled));
    struct Case {
        const char* name;
        bool onBytes;
    } cases[] = {{"byte sink", true}, {"text sink", false}};
    for (const Case& c : cases) {
        std::ostringstream out;
        Transfer transfer = freshTransfer();
        transfer.out = &out;
        transfer.limit = 200000;
        // The exception starts in a callback while the transfer is running, yet it has to reach
        // the caller of fetch as the same type, since callers tell a cancellation by its kind.
        auto thrower = [] { throw Failure(FailureKind::Cancelled, "Download cancelled."); };
        if (c.onBytes)
            transfer.onBytes = [&](std::uint64_t) { thrower(); };
        else
            transfer.onStatus = [&](const std::string&) { thrower(); };
        // The sink's own exception comes back, kind and all, not a copy of its text.
        try {
            fetch(server.url() + "/blob", transfer, 0);
            // Reached only if fetch returns normally. Without this line a swallowed exception
            // would let the test pass.
            ADD_FAILURE() << c.name << ": the transfer was not ended";
        } catch (const Failure& error) {
            EXPECT_EQ(error.kind(), FailureKind::Cancelled) << c.name;
            EXPECT_STREQ(error.what(), "Download cancelled.") << c.name;
        }
        // The server sends no more than 100,000 bytes before it stalls, so a larger output would
        // hold bytes that were never sent.
        EXPECT_LE(out.str().size(), 100000u) << c.name;
    }
}

TEST_F(TransferTest, DownloadProgressIsReportedAsAbsolutePositionsInTheFile) {
    const std::string file = testing::randomBytes(400000, 1);
    HttpsServer server([&](const HttpRequest& request) {
        HttpReply reply = testing::fileReply(request, file);
        // The remaining 300,000 bytes take about 0.6 s at this speed, which leaves time for
        // several reports.
        reply.bytesPerSecond = 500000;
        return reply;
    });
    std::ostringstream out;
    std::vector<std::uint64_t> positions;
    std::vector<std::string> texts;
    Transfer transfer = freshTransfer();
    transfer.out = &out;
    transfer.offset = 100000;
    transfer.limit = 300000;
    transfer.onBytes = [&](std::uint64_t position) { positions.push_back(position); };
    transfer.onStatus = [&](const std::string& text) { texts.push_back(text); };
    EXPECT_EQ(fetch(server.url() + "/blob", transfer, 0), 0);
    ASSERT_FALSE(positions.empty());
    // Each report calls both sinks, so entry i of one list belongs to entry i of the other.
    ASSERT_EQ(texts.size(), positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) {
        // A position is the offset plus what this request has received: after 50,000 new bytes it
        // is 150,000, not 50,000.
        EXPECT_GE(positions[i], 100000u);
        EXPECT_LE(positions[i], 400000u);
        // The total in the text is offset plus limit, 100,000 + 300,000, so a resumed download
        // shows the size of the whole file.
        EXPECT_EQ(texts[i], downloadProgress(positions[i], 400000));
    }
}

// A listener whose accept queue is full: the next connection attempt is never
// answered, so only the connect time-out ends it.
class BlackHole {
public:
    // The calls depend on their order. Binding with port 0 lets the kernel choose a free port,
    // getsockname reads it back into the same address, and only then can the filler connect to it.
    // A backlog of 0 leaves room for a single waiting connection, which the filler takes. If a
    // step fails, the constructor throws and the two descriptor members, already built, are
    // destroyed.
    BlackHole() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), filler_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_.get(), 0) != 0 ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::connect(filler_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot make a full listener");
        // The kernel gives the port in network byte order, while the address text needs the plain
        // number.
        port_ = ntohs(address.sin_port);
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/doc"; }

private:
    // Nothing ever accepts from this socket, but it has to stay open: once it is closed, a
    // connection attempt is refused at once and does not run into the time-out.
    UniqueFd fd_;
    UniqueFd filler_;
    int port_ = 0;
};

TEST_F(TransferTest, ATimeoutBoundsBothTheConnectionAndTheWholeRequest) {
    BlackHole hole;
    Transfer connecting = freshTransfer();
    auto start = steady_clock::now();
    // No connection is ever made here, so this covers the connect limit alone.
    EXPECT_EQ(fetch(hole.url(), connecting, 2000), CURLE_OPERATION_TIMEDOUT);
    // The 100 ms below the limit allow for timer inaccuracy. The check shows that the request
    // waited and did not fail early for another reason.
    EXPECT_GE(steady_clock::now() - start, milliseconds(1900));

    HttpReply stalled{200, testing::randomBytes(100000, 1)};
    // This time the connection succeeds and a tenth of the body arrives, so only the limit on the
    // whole request can end it after 2 s.
    stalled.stallAfter = 10000;
    HttpsServer server(always(stalled));
    Transfer waiting = freshTransfer();
    waiting.limit = 100000;
    start = steady_clock::now();
    EXPECT_EQ(fetch(server.url() + "/doc", waiting, 2000), CURLE_OPERATION_TIMEDOUT);
    EXPECT_GE(steady_clock::now() - start, milliseconds(1900));
}

// The expected values are, in order, the connect limit and the whole-request limit in
// milliseconds, then the lowest speed in bytes per second and the seconds it may be undercut. A
// time-out of 0 means no whole-request limit, but connecting still ends after 10 s and a stalled
// transfer after 30 s.
TEST(TransferLimitsTest, ATimeoutBoundsConnectionAndRequestAndNoneLeavesTenSecondsToConnect) {
    struct Case {
        long timeoutMs;
        TransferLimits limits;
    } cases[] = {
        {0, {10000, 0, 1024, 30}},
        {2000, {2000, 2000, 1024, 30}},
        {30000, {30000, 30000, 1024, 30}},
    };
    for (const Case& c : cases) EXPECT_EQ(transferLimits(c.timeoutMs), c.limits) << c.timeoutMs;
}

TEST_F(TransferTest, WithoutATimeoutASlowRequestFinishes) {
    // 3 s of slow but steady body: more than any short overall limit would allow.
    HttpReply slow{200, testing::randomBytes(30000, 1)};
    // Well above the low-speed floor of 1,024 bytes per second, so that limit does not end the
    // request either.
    slow.bytesPerSecond = 10000;
    HttpsServer server(always(slow));
    Transfer transfer = freshTransfer();
    transfer.limit = 30000;
    EXPECT_EQ(fetch(server.url() + "/doc", transfer, 0), 0);
    // No output stream was set, so the document is collected in the Transfer itself.
    EXPECT_EQ(transfer.body, slow.body);
}

TEST_F(TransferTest, AnInterruptedTransferEndsEvenWhileNoDataFlows) {
    HttpReply stalled{200, testing::randomBytes(100000, 1)};
    stalled.stallAfter = 1000;
    HttpsServer server(always(stalled));
    // -1 is not a libcurl result code, so it cannot be mistaken for success or a time-out. The
    // worker writes the value and this thread reads it.
    std::atomic<int> result{-1};
    std::thread worker([&] {
        Transfer transfer = freshTransfer();
        transfer.limit = 100000;
        // Without a time-out the stalled request has no overall limit, so the interruption has to
        // be what ends it.
        result = fetch(server.url() + "/doc", transfer, 0);
    });
    // The request arrived: the worker's connection is open and waits for the rest.
    while (server.requests().empty()) std::this_thread::sleep_for(milliseconds(1));
    // Transfers are picked by the thread that runs them. The id has to be taken before join, since
    // a joined std::thread no longer has one.
    interruptTransfers({worker.get_id()});
    worker.join();
    // Left alone, only the low-speed limit would end it, half a minute later and as a
    // time-out.
    EXPECT_NE(result.load(), CURLE_OK);
    EXPECT_NE(result.load(), CURLE_OPERATION_TIMEDOUT);
}

TEST_F(TransferTest, ConsecutiveRequestsOfOneThreadShareOneConnection) {
    HttpsServer server(always({200, "ok"}));
    // The body has to be read to its end for the connection to be used again; here each answer is
    // taken whole.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get(server.url() + "/doc", 5000, 10, {}, false), "ok");
    EXPECT_EQ(server.connections(), 1);
    std::thread other([&] { EXPECT_EQ(get(server.url() + "/doc", 5000, 10, {}, false), "ok"); });
    other.join();
    // The other thread does not share the first one's connection but opens its own, which makes
    // two.
    EXPECT_EQ(server.connections(), 2);
}

// Requests of one thread share a connection, so settings of the first could linger. The first
// request therefore uses what the second must not show: HEAD and a range from byte 500.
TEST_F(TransferTest, OptionsOfAnEarlierRequestDoNotLeakIntoTheNext) {
    const std::string file = testing::randomBytes(1000, 1);
    HttpsServer server([&](const HttpRequest& request) { return testing::fileReply(request, file); });
    std::ostringstream out;
    Transfer resumed = freshTransfer();
    resumed.out = &out;
    resumed.offset = 500;
    resumed.limit = 500;
    resumed.headOnly = true;
    EXPECT_EQ(fetch(server.url() + "/blob", resumed, 0), 0);
    // A leftover HEAD would return no body here, and a leftover range only the last 500 bytes.
    EXPECT_EQ(get(server.url() + "/blob", 5000, 1000, {}, false), file);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_FALSE(requests[1].rangeStart);
}

TEST_F(TransferTest, OnlyTheRequestedBytesAreStored) {
    const std::string file = testing::randomBytes(100000, 1);
    HttpReply redirect = testing::redirectReply(302, "https://127.0.0.1:1/elsewhere");
    // Gives the redirect a page, so that there is something which could be stored by mistake.
    redirect.body = "<html>moved</html>";
    // A body is stored for 200 at offset 0, or for 206 whose Content-Range starts at the requested
    // offset. The 206 without a range holds exactly the right 70,000 bytes and is still refused,
    // because nothing says where they belong. The lower-case row is accepted because HTTP header
    // names ignore case.
    struct Case {
        const char* name;
        HttpReply reply;
        std::uint64_t offset;
        bool stored;
    } cases[] = {
        {"200 from the start", {200, file}, 0, true},
        {"206 from the start", testing::rangeReply(file, 0), 0, true},
        {"206 from the requested offset", testing::rangeReply(file, 30000), 30000, true},
        {"206 whose header is in lower case", testing::rangeReply(file, 30000, "content-range"), 30000, true},
        {"redirect page", redirect, 0, false},
        {"204 with a body", {204, "nothing"}, 0, false},
        {"201 with a body", {201, "created"}, 0, false},
        {"206 from before the requested offset", testing::rangeReply(file, 0), 30000, false},
        {"206 from after the requested offset", testing::rangeReply(file, 40000), 30000, false},
        {"206 without a range", {206, file.substr(30000)}, 30000, false},
        {"200 to a resumed request", {200, file}, 30000, false},
    };
    for (const Case& c : cases) {
        HttpsServer server(always(c.reply));
        std::ostringstream out;
        Transfer transfer = freshTransfer();
        transfer.out = &out;
        transfer.offset = c.offset;
        // At offset 30,000 this allows 70,000 bytes. The answer that starts at 40,000 has only
        // 60,000 and would fit, so its start position is what gives it away, not its size.
        transfer.limit = file.size() - c.offset;
        const int result = fetch(server.url() + "/blob", transfer, 0);
        if (c.stored) {
            EXPECT_EQ(result, 0) << c.name;
            EXPECT_EQ(out.str(), c.reply.body) << c.name;
        } else {
            // Refused here, or already by libcurl (a range it did not ask for, a 204's
            // body): either way not a byte reaches the file.
            EXPECT_EQ(out.str(), "") << c.name;
            EXPECT_EQ(transfer.received, 0u) << c.name;
        }
    }
}

TEST_F(TransferTest, AServerWithoutAValidCertificateForItsAddressIsUnavailable) {
    // Two separate checks are covered: the certificate must come from the expected authority, and
    // it must be issued for the host that was asked for. Passing one of them is not enough.
    struct Case {
        const char* name;
        testing::ServerIdentity identity;
        bool trusted;
    } cases[] = {
        {"the service's own certificate", testing::ServerIdentity::Service, true},
        {"a certificate from another authority", testing::ServerIdentity::OtherAuthority, false},
        {"the right authority, another host name", testing::ServerIdentity::OtherHost, false},
    };
    for (const Case& c : cases) {
        HttpsServer server(always({200, "document"}), c.identity);
        if (c.trusted) {
            EXPECT_EQ(get(server.url() + "/doc", 5000, 100, {}, true), "document") << c.name;
            continue;
        }
        EXPECT_EQ(runtimeMessage([&] { get(server.url() + "/doc", 5000, 100, {}, true); }),
                  "The update server is unavailable. Your installed game is ready to play.")
            << c.name;
        Transfer transfer = freshTransfer();
        transfer.limit = 100;
        // get hides the cause behind its general message; fetch shows that it was the certificate
        // check that failed and not, say, the connection.
        EXPECT_EQ(fetch(server.url() + "/doc", transfer, 5000), CURLE_PEER_FAILED_VERIFICATION) << c.name;
        EXPECT_EQ(transfer.body, "") << c.name;
        // The connection was refused before any request was sent over it.
        EXPECT_TRUE(server.requests().empty()) << c.name;
    }
}

TEST(ConnectionLostTest, NoConnectionACutConnectionATimeoutAndServerErrorsAreLostConnections) {
    // Result and status are judged together. A write error counts as lost with 503 but not with
    // 404, 416 or 200, because there the server gave a definite answer. A receive error counts as
    // lost although a 200 had already come in. A status of 0 means that no answer arrived. A
    // failed certificate check is not a lost connection.
    struct Case {
        const char* name;
        CURLcode result;
        long status;
        bool lost;
    } cases[] = {
        {"refused", CURLE_COULDNT_CONNECT, 0, true},
        {"no such host", CURLE_COULDNT_RESOLVE_HOST, 0, true},
        {"timed out", CURLE_OPERATION_TIMEDOUT, 0, true},
        {"reset while receiving", CURLE_RECV_ERROR, 200, true},
        {"reset while sending", CURLE_SEND_ERROR, 0, true},
        {"closed without an answer", CURLE_GOT_NOTHING, 0, true},
        {"body cut short", CURLE_PARTIAL_FILE, 206, true},
        {"handshake broken off", CURLE_SSL_CONNECT_ERROR, 0, true},
        {"503, body refused", CURLE_WRITE_ERROR, 503, true},
        {"500 without a body", CURLE_OK, 500, true},
        {"404", CURLE_WRITE_ERROR, 404, false},
        {"416", CURLE_WRITE_ERROR, 416, false},
        {"a range answered with 200", CURLE_WRITE_ERROR, 200, false},
        {"untrusted certificate", CURLE_PEER_FAILED_VERIFICATION, 0, false},
        {"success", CURLE_OK, 200, false},
    };
    for (const Case& c : cases) EXPECT_EQ(connectionLost(c.result, c.status), c.lost) << c.name;
}

TEST(DownloadProgressTest, FormatsMebibytesWithOneDecimalAndMarksTinyAmounts) {
    // One MiB is 1,048,576 bytes, so 0.1 MiB is 104,857.6: 104,857 bytes show as <0.1 and 104,858
    // as 0.1, while exactly 0 stays 0.0. With 200 done of 100 the remainder is 0.0; a plain
    // unsigned subtraction would wrap to a huge number. The last row has a total above the 32-bit
    // range: 11,264 MiB less 1.5 leaves 11,262.5.
    struct Case {
        std::uint64_t done, total;
        const char* expected;
    } cases[] = {
        {0, 0, "Downloading 0.0 MiB / 0.0 MiB (0.0 MiB remaining)"},
        {200, 100, "Downloading <0.1 MiB / <0.1 MiB (0.0 MiB remaining)"},
        {5242880, 10485760, "Downloading 5.0 MiB / 10.0 MiB (5.0 MiB remaining)"},
        {1, 2097152, "Downloading <0.1 MiB / 2.0 MiB (2.0 MiB remaining)"},
        {104857, 104858, "Downloading <0.1 MiB / 0.1 MiB (<0.1 MiB remaining)"},
        {0, 1073741824, "Downloading 0.0 MiB / 1024.0 MiB (1024.0 MiB remaining)"},
        {1572864, 11811160064ull, "Downloading 1.5 MiB / 11264.0 MiB (11262.5 MiB remaining)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(downloadProgress(c.done, c.total), c.expected) << c.done << " of " << c.total;
}

}  // namespace
}  // namespace bwd
