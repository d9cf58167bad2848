/*
 * Checks the downloading of a payload named by its SHA-256 digest, from the small decision
 * functions up to whole transfers against an HTTPS server run by the test. Table tests fix which
 * step follows from a partial file's length or an answer's status, and how long each retry waits.
 * The fixture tests feed downloadURL and download truncated, stalled, refused or wrong answers,
 * then compare what is in the cache, which requests the server saw and which pauses were asked
 * for. Bytes gather in a file named digest plus ".part", and the plain digest name may appear only
 * once the content is verified. Retry pauses are mostly recorded instead of slept, so two minutes
 * of them pass at once.
 */
#include "net/download.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "fs/hash.hpp"
#include "fs/zstd.hpp"
#include "net/transfer.hpp"
#include "net_fixture.hpp"
#include "support/random_bytes.hpp"
#include "support/errors.hpp"
#include "support/child.hpp"
#include "support/https_server.hpp"
#include "support/mount.hpp"
#include "support/needs_root.hpp"

namespace bwd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::errorOf;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpsServer;

// Compared as a whole string by the tests in which the retries run out, so a change of wording in
// the downloader has to be made here as well.
const char* const couldNotFinish =
    "Download could not finish. Open the updater to resume; your current game is unchanged.";

// Stands in for the clock during retry pauses: records each step asked for and
// returns at once, so a test sees the pauses without waiting them out.
struct Pauses {
    // Holds one entry per step, not per pause: a pause of 1 s leaves ten entries of 100 ms.
    std::vector<milliseconds> steps;
    // The returned function keeps a pointer to this object, so the Pauses must stay in place until
    // the download has returned.
    RetryPause record() {
        return [this](milliseconds step) { steps.push_back(step); };
    }
    // The steps of the pauses after the first `failures` attempts.
    static std::vector<milliseconds> after(int failures) {
        std::vector<milliseconds> steps;
        // Attempts count from 0 and add 10, 20 and 40 steps, so after(3) has 70 entries, which is
        // 7 s. after(0) is empty and stands for a download without any retry.
        for (int attempt = 0; attempt < failures; ++attempt) steps.resize(steps.size() + retrySteps(attempt), retryStep);
        return steps;
    }
};

// The texts a countdown of `seconds` shows, one per retry step, as a sink that
// shows only text hears them.
std::vector<std::string> countdownTexts(int seconds) {
    std::vector<std::string> texts;
    // With steps of 100 ms this is 10, so a countdown of 2 seconds gives the text for 2 ten times
    // and then the text for 1 ten times. Zero is not shown, because the next attempt starts there.
    const int perSecond = static_cast<int>(milliseconds(1000) / retryStep);
    for (int left = seconds; left > 0; --left)
        for (int k = 0; k < perSecond; ++k) texts.push_back(reconnectingText(static_cast<std::uint64_t>(left)));
    return texts;
}

// Turns decisions into words, so that a failing EXPECT_STREQ prints "resume" against "finish"
// instead of raw enum values.
const char* nameOf(PartDecision decision) {
    switch (decision) {
    case PartDecision::Finish: return "finish";
    case PartDecision::Resume: return "resume";
    case PartDecision::StartOver: return "start over";
    }
    // Reached just for a value outside the cases above. The switch has no default, which lets a
    // compiler warn when a new decision is added without a name.
    return "?";
}

// Below the size the file resumes, at the size it finishes, above it starts over. A missing file
// and an empty one differ in one case, a payload of size 0: the empty file is already complete,
// while the missing one still has to be brought into being by a transfer.
TEST(PartDecisionTest, BeforeTheTransferTheLengthOfThePartialFileDecides) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> length;
        std::uint64_t size;
        PartDecision decision;
    } cases[] = {
        {"no partial file", std::nullopt, 1000, PartDecision::Resume},
        {"empty partial file", 0, 1000, PartDecision::Resume},
        {"shorter", 999, 1000, PartDecision::Resume},
        {"complete", 1000, 1000, PartDecision::Finish},
        {"longer", 1001, 1000, PartDecision::StartOver},
        {"empty payload, no partial file", std::nullopt, 0, PartDecision::Resume},
        {"empty payload, empty partial file", 0, 0, PartDecision::Finish},
        {"empty payload, longer partial file", 5, 0, PartDecision::StartOver},
    };
    for (const Case& c : cases) EXPECT_STREQ(nameOf(partBeforeTransfer(c.length, c.size)), nameOf(c.decision)) << c.name;
}

// The transfer's own result, the status and the length on disk are weighed together. A full length
// with a failed end still gives Resume, and partBeforeTransfer then answers Finish for that
// length. A 200 to a request from offset 400 starts over, since its body begins at byte 0 and
// cannot be appended. Errors such as 503 or 404 say nothing against the bytes already held, so
// those are kept.
TEST(PartDecisionTest, AfterTheTransferTheAnswerAndTheLengthDecide) {
    struct Case {
        const char* name;
        bool transferred;
        // 0 means that no answer came at all.
        long status;
        // offset is where the request began and length is what the partial file holds afterwards,
        // so 400 and 400 means that the transfer added nothing.
        std::uint64_t offset, length;
        PartDecision decision;
    } cases[] = {
        {"whole file", true, 200, 0, 1000, PartDecision::Finish},
        {"rest of the file", true, 206, 400, 1000, PartDecision::Finish},
        {"all bytes but a failed end", false, 200, 0, 1000, PartDecision::Resume},
        {"short answer", true, 200, 0, 600, PartDecision::Resume},
        {"truncated rest", false, 206, 400, 700, PartDecision::Resume},
        {"range answered with the whole file", false, 200, 400, 400, PartDecision::StartOver},
        {"range not satisfiable", false, 416, 400, 400, PartDecision::StartOver},
        {"service unavailable", false, 503, 400, 400, PartDecision::Resume},
        {"not found", false, 404, 400, 400, PartDecision::Resume},
        {"redirect", true, 302, 0, 0, PartDecision::Resume},
        {"no answer at all", false, 0, 400, 400, PartDecision::Resume},
        {"longer than the file", false, 206, 400, 1001, PartDecision::StartOver},
    };
    for (const Case& c : cases) {
        // The payload size is 1000 in each case, which makes 1001 the shortest length that is too
        // long.
        EXPECT_STREQ(nameOf(partAfterTransfer(c.transferred, c.status, c.offset, c.length, 1000)), nameOf(c.decision))
            << c.name;
    }
}

TEST(RetryPauseTest, ALostConnectionIsWaitedOutInCountdownsOnceTheShortPausesAreSpent) {
    // 10 s in steps of 100 ms gives 100 steps.
    const int countdown = static_cast<int>(milliseconds(outageCountdown) / retryStep);
    struct Case {
        const char* name;
        // Kept as two numbers because countdowns goes back to 0 when bytes arrive while failures
        // keeps growing: 30 failures with 0 countdowns behind still earn a new countdown.
        int failures, countdowns;
        bool lost;
        // The steps to wait, whether the wait is an outage countdown, and whether another attempt
        // follows. The third failure shows why the last two are separate: it waits its 40 steps
        // either way, but tries again only if the connection was lost.
        Retry retry;
    } cases[] = {
        {"first failure, answer", 1, 0, false, {10, false, true}},
        {"first failure, lost", 1, 0, true, {10, false, true}},
        {"second failure", 2, 0, false, {20, false, true}},
        {"third failure, answer: the last pause, then the end", 3, 0, false, {40, false, false}},
        {"third failure, lost: one more try", 3, 0, true, {40, false, true}},
        {"fourth failure, lost: the first countdown", 4, 0, true, {countdown, true, true}},
        {"fourth failure, answer: the end", 4, 0, false, {}},
        {"lost, eleven countdowns behind", 15, 11, true, {countdown, true, true}},
        {"lost, twelve countdowns behind: the end", 16, 12, true, {}},
        {"lost again after bytes arrived: countdowns start over", 30, 0, true, {countdown, true, true}},
    };
    for (const Case& c : cases) EXPECT_EQ(retryAfter(c.failures, c.countdowns, c.lost), c.retry) << c.name;
    // The rows with 11 and 12 countdowns behind sit on either side of the limit. They hold only
    // while these two checks do, as 120 s in countdowns of 10 s makes the limit 12.
    EXPECT_EQ(outageCountdown, std::chrono::seconds(10));
    // About two minutes of countdowns after the seven seconds of short pauses.
    EXPECT_EQ(outageCountdowns * outageCountdown, std::chrono::seconds(120));
}

TEST(RetryPauseTest, PausesDoubleFromOneSecondInSteps) {
    struct Case {
        int attempt;
        milliseconds pause;
    } cases[] = {{0, milliseconds(1000)}, {1, milliseconds(2000)}, {2, milliseconds(4000)}};
    // 10, 20 and 40 steps of 100 ms make 1 s, 2 s and 4 s.
    for (const Case& c : cases) EXPECT_EQ(retrySteps(c.attempt) * retryStep, c.pause) << "after attempt " << c.attempt;
    EXPECT_EQ(retryStep, milliseconds(100));
}

// Gives each test a payload, its digest and the two cache paths a download uses. The server is
// created in each test, because its handler is what differs between them.
class DownloadTest : public testing::NetTest {
protected:
    // Members are initialised in the order they are declared: digest reads file, and target and
    // part read cache and digest. Moving one above what it reads would use a member that is not
    // built yet.
    const std::string file = testing::randomBytes(300000, 7);
    const std::string digest = sha256Hex(file);
    const fs::path cache = temp / "Downloads";
    const fs::path target = cache / digest;
    const fs::path part = cache / (digest + ".part");

    // The downloader does not create the directory itself: a missing one ends in "Cannot save
    // update download.", as a later test checks.
    void SetUp() override { fs::create_directories(cache); }

    // The handler reads file through this, so the fixture has to outlive the server. A server
    // declared inside a test body meets that.
    HttpsServer::Handler serveFile() const {
        return [this](const HttpRequest& request) { return testing::fileReply(request, file); };
    }
    // Puts the cache in the state an interrupted earlier run leaves behind, without having to run
    // one.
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
    // ASSERT rather than EXPECT, because front and back on an empty vector are undefined
    // behaviour.
    ASSERT_FALSE(positions.empty());
    EXPECT_EQ(positions.front(), 0u);
    EXPECT_EQ(positions.back(), file.size());
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), downloadProgress(file.size(), file.size()));
    ASSERT_EQ(server.requests().size(), 1u);
    // Without a partial file the request carries no range at all, not a range from 0.
    EXPECT_FALSE(server.requests()[0].rangeStart);
}

// downloadURL takes a finished URL, while download gets the server's base address and must build
// the blob path from the digest itself. The path seen by the server is therefore the point here.
TEST_F(DownloadTest, DownloadAsksTheServiceForTheBlobByItsDigest) {
    HttpsServer server(serveFile());
    download(server.url(), digest, file.size(), target, {});
    EXPECT_EQ(testing::readFile(target), file);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/updates/blobs/" + digest);
}

// A payload stored compressed: its blob travels (and resumes) like any other, then
// is decoded into the content; only bytes that decode to the content get its name.
TEST_F(DownloadTest, ACompressedPayloadResumesThenDecodesIntoItsContent) {
    std::string text;
    // The number in each line keeps the text from being one repeated block, so the packed form
    // stays long enough to be cut in half.
    for (int i = 0; text.size() < 400000; ++i) text += "line " + std::to_string(i) + " of the tale\n";
    std::string packed;
    // The encoder hands its output over in pieces, so packed is complete only after finish.
    ZstdEncoder encoder(3, text.size(), [&](const char* data, std::size_t size) { packed.append(data, size); });
    encoder.add(text.data(), text.size());
    encoder.finish();
    std::string other = packed;  // well-formed zstd of other bytes, under its own name
    {
        std::string changed = text;
        // One byte changes and the length stays the same, so the decoded size matches and only the
        // digest of the content can tell the two texts apart.
        changed[1000] = '!';
        other.clear();
        ZstdEncoder again(3, changed.size(), [&](const char* data, std::size_t size) { other.append(data, size); });
        again.add(changed.data(), changed.size());
        again.finish();
    }
    // The digest, size and path here describe the decoded content. The zstd fields set next
    // describe the blob that travels, and the two must not be mixed up.
    PendingDownload payload{sha256Hex(text), text.size(), cache / sha256Hex(text)};
    payload.zstdDigest = sha256Hex(packed);
    payload.zstdSize = packed.size();
    const fs::path compressed = compressedPath(payload.path);

    HttpsServer server([&](const HttpRequest& request) {
        // The path ends with the digest of the blob asked for, so one handler serves both
        // downloads of this test.
        HttpReply reply = testing::fileReply(request, request.path.ends_with(sha256Hex(other)) ? other : packed);
        // The cut depends on the missing range and not on a request count, so the second download
        // below also starts with an answer that breaks off and has to resume.
        if (!request.rangeStart) reply.truncateAfter = packed.size() / 2;
        return reply;
    });
    std::vector<std::uint64_t> positions;
    download(server.url(), payload, {}, [&](std::uint64_t p) { positions.push_back(p); });
    EXPECT_EQ(testing::readFile(payload.path), text);
    EXPECT_FALSE(fs::exists(compressed)) << "the compressed blob goes once decoded";
    EXPECT_FALSE(fs::exists(compressed.string() + ".part"));
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[0].path, "/updates/blobs/" + payload.zstdDigest);
    EXPECT_EQ(server.requests()[1].rangeStart, packed.size() / 2) << "resumed where the cut left it";
    EXPECT_EQ(positions.back(), packed.size()) << "progress counts the bytes that travel";

    // With the finished content gone the next download has to do its work again. Its blob matches
    // its own digest and size, so it passes as a blob, and the mismatch shows only in the decoded
    // content.
    fs::remove(payload.path);
    payload.zstdDigest = sha256Hex(other);
    payload.zstdSize = other.size();
    EXPECT_EQ(errorOf([&] { download(server.url(), payload, {}); }),
              "The update service sent a damaged file. Try again later; your current game is unchanged.");
    // Neither the wrong content nor the blob may stay, or a later run could take one of them for
    // finished work.
    EXPECT_FALSE(fs::exists(payload.path));
    EXPECT_FALSE(fs::exists(compressed));
}

TEST_F(DownloadTest, APartialFileIsResumedFromItsLength) {
    HttpsServer server(serveFile());
    writePart(file.substr(0, 123456));
    std::vector<std::uint64_t> positions;
    downloadURL(blobUrl(server), digest, file.size(), target, {}, [&](std::uint64_t p) { positions.push_back(p); });
    EXPECT_EQ(testing::readFile(target), file);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].rangeStart, 123456u);
    // Progress starts at the bytes already on disk, so a resumed download does not appear to begin
    // at zero.
    EXPECT_EQ(positions.front(), 123456u);
}

// A full-length file needs no request if its digest is right. With wrong bytes of the same length
// only hashing reveals it, while a file that is too long is ruled out by its length.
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
        // The case before left a finished target. Removing it makes sure that this one begins from
        // the partial file alone; a missing file is no error for remove.
        fs::remove(target);
        writePart(c.part);
        Pauses pauses;
        downloadURL(blobUrl(server), digest, file.size(), target, {}, {}, pauses.record());
        EXPECT_EQ(testing::readFile(target), file) << c.name;
        EXPECT_FALSE(fs::exists(part)) << c.name;
        // Within the first attempt: no retry pause.
        EXPECT_TRUE(pauses.steps.empty()) << c.name;
        ASSERT_EQ(server.requests().size(), c.requests) << c.name;
        if (c.requests) {
            // The discarded bytes must not influence the new request, which therefore asks for the
            // whole file.
            EXPECT_FALSE(server.requests()[0].rangeStart) << c.name;
        }
    }
}

// Takes the reply by value, so the caller's is untouched. It gives a redirect a page of its own,
// which would show up in the partial file if such bodies were written there.
HttpReply withBody(HttpReply reply, std::string body) {
    reply.body = std::move(body);
    return reply;
}

TEST_F(DownloadTest, WhatTheFirstFailedAnswerLeavesDecidesWhereTheNextAttemptStarts) {
    struct Case {
        const char* name;
        // 0 means no partial file is created, not an empty one.
        std::uint64_t partLength;
        HttpReply first;
        // The range of the second request, which reveals what the first answer left on disk:
        // 100000 if the partial file was kept, no value if it was dropped or never held a byte.
        std::optional<std::uint64_t> nextRange;
        // The service was away or busy: the pause is a countdown.
        bool lost = false;
    } cases[] = {
        {"range answered with 200", 100000, {200, file}, std::nullopt},
        {"416", 100000, {416, ""}, std::nullopt},
        {"503 with a page", 100000, {503, "busy"}, 100000, true},
        {"empty 503", 100000, {503, ""}, 100000, true},
        {"404", 100000, {404, "gone"}, 100000},
        {"connection dropped", 100000, [] {
             HttpReply r;
             r.hangUp = true;
             return r;
         }(), 100000, true},
        // Bodies that are not the requested bytes are never written into the file.
        {"206 of the whole file", 100000, testing::rangeReply(file, 0), 100000},
        {"206 from further on", 100000, testing::rangeReply(file, 150000), 100000},
        {"206 without its range", 100000, {206, file.substr(100000)}, 100000},
        {"redirect page at the start", 0, withBody(testing::redirectReply(302, "https://127.0.0.1:1/x"), "moved"),
         std::nullopt},
        {"201 with a body at the start", 0, {201, "created"}, std::nullopt},
    };
    for (const Case& c : cases) {
        fs::remove(target);
        fs::remove(part);
        if (c.partLength) writePart(file.substr(0, c.partLength));
        // downloadURL blocks the test's thread while the server answers, so the handler runs on
        // another one and the counter has to be atomic.
        std::atomic<int> count{0};
        HttpsServer server([&](const HttpRequest& request) {
            return count++ == 0 ? c.first : testing::fileReply(request, file);
        });
        std::vector<std::string> texts;
        Pauses pauses;
        downloadURL(blobUrl(server), digest, file.size(), target, [&](const std::string& t) { texts.push_back(t); },
                    {}, pauses.record());
        EXPECT_EQ(testing::readFile(target), file) << c.name;
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u) << c.name;
        // A partLength of 0 has to map to no range, since an optional holding 0 would not compare
        // equal to an empty one.
        EXPECT_EQ(requests[0].rangeStart, c.partLength ? std::optional<std::uint64_t>(c.partLength) : std::nullopt)
            << c.name;
        EXPECT_EQ(requests[1].rangeStart, c.nextRange) << c.name;
        // One pause of 1 s between the attempts: announced and then counted in
        // steps, or, after a lost connection, counted down as one.
        EXPECT_EQ(pauses.steps, Pauses::after(1)) << c.name;
        // The two ways of announcing a pause exclude each other: a lost connection shows only the
        // countdown, any other failure only the two texts about retrying. The pause has the same
        // length in both, so ten steps give ten texts.
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "Download interrupted. Retrying..."), c.lost ? 0 : 1)
            << c.name;
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "Retrying download..."), c.lost ? 0 : 10) << c.name;
        EXPECT_EQ(std::count(texts.begin(), texts.end(), reconnectingText(1)), c.lost ? 10 : 0) << c.name;
    }
}

// Nine bytes against a size of 0 is the "longer than the file" case. The leftovers are dropped and
// one request without a range follows within the same attempt, even though there are no bytes to
// fetch.
TEST_F(DownloadTest, AnEmptyPayloadWithALongerPartialFileStartsOver) {
    const std::string empty = sha256Hex("");
    const fs::path emptyTarget = cache / empty;
    const fs::path emptyPart = cache / (empty + ".part");
    HttpsServer server([](const HttpRequest& request) { return testing::fileReply(request, ""); });
    testing::writeFile(emptyPart, "left over");
    Pauses pauses;
    downloadURL(server.url() + "/updates/blobs/" + empty, empty, 0, emptyTarget, {}, {}, pauses.record());
    EXPECT_EQ(testing::readFile(emptyTarget), "");
    EXPECT_FALSE(fs::exists(emptyPart));
    EXPECT_TRUE(pauses.steps.empty());
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(server.requests()[0].rangeStart);
}

// The first answer breaks off or brings the wrong bytes: one pause, then a second
// request continues from what arrived when it was right, or starts over.
TEST_F(DownloadTest, AnAnswerCutShortIsContinuedAndWrongBytesStartOverAfterOnePause) {
    // The same length as the real file, so the answer looks complete and only the digest gives it
    // away.
    const std::string wrong = testing::randomBytes(file.size(), 99);
    struct Case {
        const char* name;
        std::function<HttpReply(const HttpRequest&)> first;
        // After a truncated answer the 50000 bytes are a good prefix and are kept. After wrong
        // bytes nothing on disk can be relied on, so the next request has no range.
        std::optional<std::uint64_t> nextRange;
    } cases[] = {
        {"truncated answer",
         [&](const HttpRequest& request) {
             HttpReply reply = testing::fileReply(request, file);
             reply.truncateAfter = 50000;
             return reply;
         },
         50000},
        {"wrong bytes", [&](const HttpRequest& request) { return testing::fileReply(request, wrong); }, std::nullopt},
    };
    for (const Case& c : cases) {
        fs::remove(target);
        fs::remove(part);
        std::atomic<int> count{0};
        HttpsServer server([&](const HttpRequest& request) {
            return count++ == 0 ? c.first(request) : testing::fileReply(request, file);
        });
        Pauses pauses;
        downloadURL(blobUrl(server), digest, file.size(), target, {}, {}, pauses.record());
        // Wrong bytes that came from the server cost a retry pause, unlike a corrupt partial file
        // found at the start, which is replaced within the first attempt.
        EXPECT_EQ(pauses.steps, Pauses::after(1)) << c.name;
        EXPECT_EQ(testing::readFile(target), file) << c.name;
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u) << c.name;
        EXPECT_FALSE(requests[0].rangeStart) << c.name;
        EXPECT_EQ(requests[1].rangeStart, c.nextRange) << c.name;
    }
}

TEST_F(DownloadTest, ThreeFailedAttemptsGiveUpAfterSevenSecondsOfPausesAndKeepThePartialFile) {
    // An answer that asking again will not change: no countdown follows.
    HttpsServer server([](const HttpRequest&) { return HttpReply{404, "gone"}; });
    writePart(file.substr(0, 4242));
    std::vector<std::string> texts;
    Pauses pauses;
    EXPECT_EQ(errorOf([&] {
                  downloadURL(blobUrl(server), digest, file.size(), target,
                              [&](const std::string& t) { texts.push_back(t); }, {}, pauses.record());
              }),
              couldNotFinish);
    // The third failure takes its pause of 4 s too, although no request follows it: three
    // requests, three pauses.
    EXPECT_EQ(pauses.steps, Pauses::after(3));
    EXPECT_EQ(pauses.steps.size() * retryStep, milliseconds(7000));
    EXPECT_EQ(server.requests().size(), 3u);
    // The body of the 404 answers must not have been appended, and giving up must not delete the
    // bytes already held.
    EXPECT_EQ(testing::readFile(part), file.substr(0, 4242));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Download interrupted. Retrying..."), 3);
    // One text per step: 10 + 20 + 40.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Retrying download..."), 70);
}

TEST_F(DownloadTest, AServiceThatComesBackDuringTheCountdownFinishesTheDownloadFromThePartialFile) {
    struct Case {
        const char* name;
        // How the service fails while it is down.
        HttpReply down;
        // Requests that fail before the service answers again.
        int failures;
    } cases[] = {
        {"server errors, back within the short pauses", HttpReply{503, "busy"}, 2},
        {"server errors, back after three countdowns", HttpReply{503, "busy"}, 5},
        {"connections closed without an answer, back after two countdowns", [] {
             HttpReply reply;
             reply.hangUp = true;
             return reply;
         }(), 4},
    };
    for (const Case& c : cases) {
        fs::remove(target);
        // The first answer breaks off after 100000 bytes; then the service is down.
        std::atomic<int> count{0};
        HttpsServer server([&](const HttpRequest& request) {
            // Request 0 is cut short, requests 1 to failures find the service down, and the next
            // one succeeds. That makes failures + 2 requests in all.
            const int n = count++;
            if (n == 0) {
                HttpReply reply = testing::fileReply(request, file);
                reply.truncateAfter = 100000;
                return reply;
            }
            if (n <= c.failures) return c.down;
            return testing::fileReply(request, file);
        });
        std::vector<std::string> texts;
        Pauses pauses;
        downloadURL(blobUrl(server), digest, file.size(), target, [&](const std::string& t) { texts.push_back(t); },
                    {}, pauses.record());
        EXPECT_EQ(testing::readFile(target), file) << c.name;
        // The truncated answer and the failures each took a short pause (three at
        // most); every failure after those, a countdown of ten seconds. Each lost
        // the connection, and each pause says so with its countdown, from the
        // first one on.
        const int shortPauses = std::min(c.failures + 1, 3);
        // With 5 failures there are 6 pauses: 3 short ones and 3 countdowns. With 2 failures the 3
        // pauses are all short and no countdown is left.
        const int countdowns = c.failures + 1 - shortPauses;
        std::vector<milliseconds> expected = Pauses::after(shortPauses);
        // 100 steps of 100 ms are one countdown of ten seconds.
        expected.resize(expected.size() + countdowns * 100, retryStep);
        EXPECT_EQ(pauses.steps, expected) << c.name;
        std::vector<std::string> counted;
        // rfind with position 0 tests for the prefix. Texts about the transfer's own progress
        // arrive in the same list and have to be left out of the comparison.
        for (const auto& text : texts)
            if (text.rfind("Connection lost. ", 0) == 0) counted.push_back(text);
        std::vector<std::string> expectedTexts;
        for (int k = 0; k < shortPauses; ++k) {
            // Ten steps make a second, so the short pauses count down from 1, 2 and 4.
            const auto one = countdownTexts(retrySteps(k) / 10);
            expectedTexts.insert(expectedTexts.end(), one.begin(), one.end());
        }
        for (int k = 0; k < countdowns; ++k) {
            const auto one = countdownTexts(10);
            expectedTexts.insert(expectedTexts.end(), one.begin(), one.end());
        }
        EXPECT_EQ(counted, expectedTexts) << c.name;
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), static_cast<std::size_t>(c.failures + 2)) << c.name;
        // Still 100000 after all the failures, so no "busy" body was written behind the good
        // bytes.
        EXPECT_EQ(requests.back().rangeStart, std::optional<std::uint64_t>(100000)) << c.name << ": resumed";
    }
}

// An answer that stops moving is ended by the transfer's low-speed limit (half a
// minute): that is a lost connection, and the player reads it as one, with the
// countdown to the next try, before the download resumes where it stalled.
TEST_F(DownloadTest, AStallThatTheTransferTimesOutIsToldAsALostConnectionAndResumed) {
    std::atomic<int> count{0};
    HttpsServer server([&](const HttpRequest& request) {
        HttpReply reply = testing::fileReply(request, file);
        // Only the first answer stalls. The recorder replaces retry pauses but not the transfer's
        // own time limit, so this test really waits until the stalled transfer is given up.
        if (count++ == 0) reply.stallAfter = 30000;
        return reply;
    });
    std::vector<std::string> texts;
    Pauses pauses;
    downloadURL(blobUrl(server), digest, file.size(), target, [&](const std::string& t) { texts.push_back(t); }, {},
                pauses.record());
    EXPECT_EQ(testing::readFile(target), file);
    EXPECT_EQ(pauses.steps, Pauses::after(1));
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Download interrupted. Retrying..."), 0);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Retrying download..."), 0);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), reconnectingText(1)), 10);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].rangeStart, std::optional<std::uint64_t>(30000)) << "resumed where it stalled";
}

TEST_F(DownloadTest, AServiceThatStaysDownGivesUpAfterAboutTwoMinutesAndKeepsThePartialFile) {
    // Written once for both cases: the second relies on the first leaving the file as it was,
    // which the check of the partial file inside the loop confirms.
    writePart(file.substr(0, 4242));
    struct Case {
        const char* name;
        bool refused;
    } cases[] = {{"server errors", false}, {"connections refused", true}};
    for (const Case& c : cases) {
        // Held by pointer so that the refused case can destroy the server before the download
        // starts. The URL has to be taken first, as it comes from the running server.
        auto server = std::make_unique<HttpsServer>([](const HttpRequest&) { return HttpReply{503, "busy"}; });
        const std::string url = blobUrl(*server);
        // A stopped server's port refuses every connection.
        if (c.refused) server.reset();
        std::vector<std::string> texts;
        std::vector<Progress> values;
        Pauses pauses;
        // This sink takes texts and values separately, which lets the countdown be checked as
        // numbers instead of by parsing its text.
        const TextProgress sink{[&](const std::string& t) { texts.push_back(t); },
                                [&](const Progress& value) { values.push_back(value); }};
        EXPECT_EQ(errorOf([&] { downloadURL(url, digest, file.size(), target, sink, {}, pauses.record()); }),
                  couldNotFinish)
            << c.name;
        std::vector<milliseconds> expected = Pauses::after(3);
        expected.resize(expected.size() + outageCountdowns * 100, retryStep);
        EXPECT_EQ(pauses.steps, expected) << c.name;
        // 70 short steps and 12 countdowns of 100 steps make 1270 steps, or 127 s.
        EXPECT_EQ(pauses.steps.size() * retryStep, milliseconds(127000)) << c.name;
        if (server) {
            // One first request, one after each of the 3 short pauses and one after each of the 12
            // countdowns: 16. In the refused case there is no server left to ask.
            EXPECT_EQ(server->requests().size(), 4u + outageCountdowns) << c.name;
        }
        EXPECT_EQ(testing::readFile(part), file.substr(0, 4242)) << c.name;
        // Each countdown step is a value: the bytes on disk against the whole file,
        // and the seconds to the next try.
        std::vector<Progress> countdown;
        for (const Progress& value : values)
            if (value.step == ProgressStep::Reconnecting) countdown.push_back(value);
        // The short pauses count down too: the service was away from the first
        // failure on.
        const std::size_t shortSteps = Pauses::after(3).size();
        ASSERT_EQ(countdown.size(), shortSteps + outageCountdowns * 100u) << c.name;
        // The first pause lasts 1 s, so the very first value already says 1 second left.
        EXPECT_EQ(countdown.front(), reconnecting(4242, file.size(), 1)) << c.name;
        // Index 69 is the last step of the 4 s pause. Indexes 70 to 79 then show 10 seconds, and
        // index 80 is the first to show 9.
        EXPECT_EQ(countdown[shortSteps - 1], reconnecting(4242, file.size(), 1)) << c.name;
        EXPECT_EQ(countdown[shortSteps], reconnecting(4242, file.size(), 10)) << c.name;
        EXPECT_EQ(countdown[shortSteps + 9], reconnecting(4242, file.size(), 10)) << c.name;
        EXPECT_EQ(countdown[shortSteps + 10], reconnecting(4242, file.size(), 9)) << c.name;
        EXPECT_EQ(countdown.back(), reconnecting(4242, file.size(), 1)) << c.name;
    }
}

TEST_F(DownloadTest, EscapeDuringTheCountdownEndsTheDownloadWithinAStep) {
    HttpsServer server([](const HttpRequest&) { return HttpReply{503, ""}; });
    Pauses pauses;
    const std::string cancelled = "Update cancelled. Your current game is ready to play.";
    const TextProgress sink{[](const std::string&) {},
                            [&](const Progress& value) {
                                // The short pauses count down from 4 at most, so 7 first appears
                                // in an outage countdown.
                                if (value.step == ProgressStep::Reconnecting && value.secondsLeft == 7)
                                    throw std::runtime_error(cancelled);
                            }};
    EXPECT_EQ(errorOf([&] { downloadURL(blobUrl(server), digest, file.size(), target, sink, {}, pauses.record()); }),
              cancelled);
    // The short pauses, then three seconds of the first countdown.
    EXPECT_EQ(pauses.steps.size(), Pauses::after(3).size() + 30);
    // The first countdown follows the fourth failure, and the exception leaves the download
    // instead of counting as a failure to retry.
    EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(DownloadTest, LinksInTheCacheAreRefused) {
    HttpsServer server(serveFile());
    fs::create_directories(temp / "elsewhere");
    struct Case {
        const char* name;
        fs::path link;
    } cases[] = {{"final name", target}, {"partial file", part}};
    for (const Case& c : cases) {
        // The link points to a file that does not exist. Opening it for writing would create that
        // file outside the cache, which the check after the download would notice.
        fs::create_symlink(temp / "elsewhere" / "x", c.link);
        EXPECT_EQ(errorOf([&] { downloadURL(blobUrl(server), digest, file.size(), target, {}, {}); }),
                  "Unsafe download cache path.")
            << c.name;
        // Removes the link itself, not what it points to, so the next case has only its own link
        // in the cache.
        fs::remove(c.link);
        EXPECT_FALSE(fs::exists(temp / "elsewhere" / "x")) << c.name;
    }
    // Both links are refused before the network is used.
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(DownloadTest, APartialFileThatCannotBeCreatedIsReported) {
    SKIP_UNLESS_ROOT("needs root to mount a tmpfs");
    HttpsServer server(serveFile());
    // Permission bits would not stop root from writing, but a read-only mount does.
    testing::ReadOnlyMount readOnly(temp / "ro");
    EXPECT_EQ(errorOf([&] { downloadURL(blobUrl(server), digest, file.size(), temp / "ro" / digest, {}, {}); }),
              "Cannot save update download.");
    // A directory that does not exist gives the same message as one that cannot be written to.
    EXPECT_EQ(errorOf([&] { downloadURL(blobUrl(server), digest, file.size(), temp / "missing" / digest, {}, {}); }),
              "Cannot save update download.");
}

TEST_F(DownloadTest, ASinkThatThrowsEndsTheDownloadAtOnceAndKeepsThePartialFile) {
    // The answer stalls after 30000 bytes: only the sink can end this transfer.
    HttpsServer server([this](const HttpRequest& request) {
        HttpReply reply = testing::fileReply(request, file);
        reply.stallAfter = 30000;
        return reply;
    });
    Pauses pauses;
    EXPECT_EQ(errorOf([&] {
                  downloadURL(
                      blobUrl(server), digest, file.size(), target, {},
                      [](std::uint64_t position) {
                          // The limit lies below the 30000 bytes that are sent, so the sink is
                          // sure to hear of a position above it before the answer stalls.
                          if (position > 20000) throw std::runtime_error("Download cancelled.");
                      },
                      pauses.record());
              }),
              "Download cancelled.");
    // An exception from the sink is passed on unchanged and is not taken for a failed attempt: no
    // pause and no second request.
    EXPECT_TRUE(pauses.steps.empty());
    EXPECT_EQ(server.requests().size(), 1u);
    ASSERT_TRUE(fs::exists(part));
    const std::string kept = testing::readFile(part);
    // The bytes reported before the exception have to be on disk. How many more arrived depends on
    // timing, so the content is compared as a prefix of whatever length was kept.
    EXPECT_GT(kept.size(), 20000u);
    EXPECT_EQ(kept, file.substr(0, kept.size()));
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(DownloadTest, ACancelDuringTheRetryPauseEndsItWithinAStep) {
    // An answer, not a lost connection: the pause is announced without a countdown.
    HttpsServer server([](const HttpRequest&) { return HttpReply{404, ""}; });
    Pauses pauses;
    int announced = 0;
    EXPECT_EQ(errorOf([&] {
                  downloadURL(
                      blobUrl(server), digest, file.size(), target,
                      [&](const std::string& text) {
                          // The count goes up only for the text of a step, as && skips it for
                          // others. The text comes before the wait, so throwing at the third
                          // leaves two recorded steps.
                          if (text == "Retrying download..." && ++announced == 3)
                              throw std::runtime_error("Update cancelled. Your current game is ready to play.");
                      },
                      {}, pauses.record());
              }),
              "Update cancelled. Your current game is ready to play.");
    EXPECT_EQ(pauses.steps.size(), 2u);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(DownloadTest, ALargeDownloadIsVerifiedAsItArrivesFreshResumedOrWrong) {
    // 9 MiB, with partial files of 5 MiB, so that a resumed download has a long stretch on disk as
    // well as one still to come.
    const std::string large = testing::randomBytes(9 << 20, 13);
    const std::string largeDigest = sha256Hex(large);
    const fs::path largeTarget = cache / largeDigest;
    const fs::path largePart = cache / (largeDigest + ".part");
    struct Case {
        const char* name;
        std::size_t partLength;
        std::string firstAnswer;  // what the server sends first
        // Two requests mean that the first attempt ended with the wrong digest and was repeated
        // from the start.
        std::size_t requests;
    } cases[] = {
        {"fresh", 0, large, 1},
        {"resumed", 5 << 20, large, 1},
        {"wrong bytes first", 0, testing::randomBytes(large.size(), 14), 2},
        {"resumed onto a wrong prefix", 5 << 20, large, 2},
    };
    for (const Case& c : cases) {
        fs::remove(largeTarget);
        fs::remove(largePart);
        if (c.partLength) {
            // The case is recognised by its name: renaming it without changing this search would
            // turn it into a second plain "resumed" case.
            const bool wrongPrefix = std::string(c.name).find("wrong prefix") != std::string::npos;
            testing::writeFile(largePart,
                               (wrongPrefix ? testing::randomBytes(c.partLength, 15) : large).substr(0, c.partLength));
        }
        std::atomic<int> count{0};
        HttpsServer server([&](const HttpRequest& request) {
            return testing::fileReply(request, count++ == 0 ? c.firstAnswer : large);
        });
        Pauses pauses;
        downloadURL(server.url() + "/updates/blobs/" + largeDigest, largeDigest, large.size(), largeTarget, {}, {},
                    pauses.record());
        EXPECT_EQ(hashFile(largeTarget), largeDigest) << c.name;
        // One pause for each request after the first, so none when a single request is enough.
        EXPECT_EQ(pauses.steps, Pauses::after(static_cast<int>(c.requests) - 1)) << c.name;
        EXPECT_FALSE(fs::exists(largePart)) << c.name;
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), c.requests) << c.name;
        if (c.partLength) {
            // The wrong prefix is resumed like a good one, because the digest covers the whole
            // file and cannot be judged before its last byte.
            EXPECT_EQ(requests[0].rangeStart, c.partLength) << c.name;
        }
        if (c.requests == 2) {
            // Both the wrong answer and the wrong prefix lead to a complete restart; resuming
            // again would keep the bad bytes.
            EXPECT_FALSE(requests[1].rangeStart) << c.name;
        }
    }
}

// The whole process dies in the middle of a transfer; the next run continues from
// the partial file's length, and no file ever shows under the digest name early.
TEST_F(DownloadTest, ADownloadKilledWithItsProcessResumesFromThePartialFile) {
    const std::string big = testing::randomBytes(3 << 20, 11);
    const std::string bigDigest = sha256Hex(big);
    const fs::path bigTarget = cache / bigDigest;
    const fs::path bigPart = cache / (bigDigest + ".part");
    // The first answer stalls half way, so the child is certainly still in the middle
    // of its transfer when it is killed.
    std::atomic<int> count{0};
    HttpsServer server([&](const HttpRequest& request) {
        HttpReply reply = testing::fileReply(request, big);
        // Stalls after 1.5 MiB of the 3 MiB. The rerun sends a later request and gets an answer
        // that does not stall.
        if (count++ == 0) reply.stallAfter = big.size() / 2;
        return reply;
    });
    const std::string url = server.url() + "/updates/blobs/" + bigDigest;
    const std::string size = std::to_string(big.size());
    {
        testing::Child child([&] {
            // execl returns only if it fails, so an exit code of 98 means that the tool was not
            // started. The cast is needed because a bare null in a variadic call need not be
            // passed as a pointer.
            execl(BWD_DOWNLOAD_TOOL, BWD_DOWNLOAD_TOOL, url.c_str(), bigDigest.c_str(), size.c_str(),
                  bigTarget.c_str(), static_cast<char*>(nullptr));
            return 98;
        });
        // Its writes are buffered by at most 256 KiB: 1 MiB of the 1.5 MiB sent reaches
        // the file.
        std::error_code error;
        // Until the file exists file_size sets error and returns the largest possible value, which
        // would end the loop by itself. The test of error after it keeps the loop waiting.
        while (fs::file_size(bigPart, error) < (1u << 20) || error) {
            ASSERT_FALSE(fs::exists(bigTarget));
            std::this_thread::sleep_for(milliseconds(5));
        }
        // SIGKILL cannot be caught, so the tool gets no chance to flush or tidy up, and the
        // partial file is whatever had been written by then.
        child.kill(SIGKILL);
        // Waits for the child to end, so nothing writes to the partial file while it is examined
        // below. A child ended by a signal is reported as the negative signal number.
        EXPECT_EQ(child.exitCode(), -SIGKILL);
    }
    ASSERT_FALSE(fs::exists(bigTarget));
    // Read from disk, not assumed, because the kill can come at any point after 1 MiB. The rerun's
    // range has to match this exact number.
    const std::uint64_t kept = fs::file_size(bigPart);
    ASSERT_GE(kept, 1u << 20);
    ASSERT_LT(kept, big.size());
    // Whatever reached the file has to be a true prefix, as the rerun appends to it without
    // fetching it again.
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
