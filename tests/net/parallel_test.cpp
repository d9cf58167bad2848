#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

#include "fs/hash.hpp"
#include "net/download.hpp"
#include "net/transfer.hpp"
#include "net_fixture.hpp"
#include "support/random_bytes.hpp"
#include "support/errors.hpp"
#include "support/https_server.hpp"

namespace bwd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::errorOf;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpsServer;

// Linux lists one entry per thread of the process in this folder, so the distance between the
// iterators is the number of threads, the calling one included.
std::size_t threadCount() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// The thread count once it has come down to `expected`, or after ten seconds. A
// joined thread can stay listed for a moment: the kernel wakes the joiner before it
// has removed the finished thread's task. A thread really left running stays.
std::size_t threadCountOnceSettledAt(std::size_t expected) {
    // Waits only while the count is too high, at most 10000 steps of a millisecond. A count at or
    // below the expected one returns at once, and the caller compares it.
    for (int step = 0; step < 10000 && threadCount() > expected; ++step) std::this_thread::sleep_for(milliseconds(1));
    return threadCount();
}

// Digests are 64 times one letter from a to f, so with more than six items they repeat: items 0
// and 6 are both all a. Tests must therefore tell items apart by address, not by digest. The path
// stays empty, so no partial file belongs to an item.
std::vector<PendingDownload> downloadsOf(std::size_t count, std::uint64_t size) {
    std::vector<PendingDownload> downloads;
    for (std::size_t i = 0; i < count; ++i) downloads.push_back({std::string(64, 'a' + i % 6), size, {}});
    return downloads;
}

// A worker that keeps reporting progress, as a transfer does while data flows, and
// never finishes on its own: only a sink that throws ends it.
struct Reporter {
    // Goes back down when a reporter is stopped, while started only rises. Zero here after the
    // call shows that each reporter has unwound, and started tells how many were handed out at
    // all.
    std::atomic<int> running{0};
    std::atomic<int> started{0};

    void operator()(const ByteProgress& bytes) {
        ++started;
        ++running;
        try {
            // The position runs from 0 to 999 and starts again, which keeps it below the size of
            // 1000 that the tests using this worker promise.
            for (std::uint64_t n = 0;; ++n) {
                bytes(n % 1000);
                std::this_thread::sleep_for(milliseconds(1));
            }
        } catch (...) {
            // Counted down before the rethrow, so the count is right by the time the exception
            // leaves the worker. The rethrow keeps the original exception for parallelDownloads to
            // deal with.
            --running;
            throw;
        }
    }
    // Waits until `count` reporters run.
    void awaitStarted(int count) const {
        while (started.load() < count) std::this_thread::sleep_for(milliseconds(1));
    }
};

class ParallelDownloadsTest : public testing::NetTest {};

// 0 and 17 lie just outside the accepted range. The list has to hold something, because an empty
// one is accepted with the same values.
TEST_F(ParallelDownloadsTest, AConcurrencyOutsideOneToSixteenIsRefusedBeforeAnyThreadStarts) {
    for (unsigned concurrency : {0u, 17u, 1000u}) {
        std::atomic<int> calls{0};
        int reports = 0;
        EXPECT_EQ(errorOf([&] {
                      parallelDownloads(
                          downloadsOf(2, 10), [&](const std::string&) { ++reports; },
                          [&](const PendingDownload&, const TextProgress&, const ByteProgress&) { ++calls; },
                          concurrency);
                  }),
                  "Invalid download concurrency.")
            << concurrency;
        EXPECT_EQ(calls.load(), 0) << concurrency;
        EXPECT_EQ(reports, 0) << concurrency;
    }
}

// Includes 0 and 17, which are refused for a list with items: the check for an empty list has to
// come before the check of the concurrency.
TEST_F(ParallelDownloadsTest, AnEmptyListReturnsSilentlyWhateverTheConcurrency) {
    for (unsigned concurrency : {0u, 1u, 8u, 17u}) {
        int reports = 0;
        EXPECT_NO_THROW(parallelDownloads(
            {}, [&](const std::string&) { ++reports; },
            [](const PendingDownload&, const TextProgress&, const ByteProgress&) {}, concurrency))
            << concurrency;
        EXPECT_EQ(reports, 0) << concurrency;
    }
}

TEST_F(ParallelDownloadsTest, SizesWhoseSumOverflowsAreRefusedBeforeAnyThreadStarts) {
    auto downloads = downloadsOf(2, 1);
    // The largest 64-bit value plus the other item's 1 would wrap round to 0, so a plain sum would
    // look like a tiny batch.
    downloads[0].size = std::numeric_limits<std::uint64_t>::max();
    std::atomic<int> calls{0};
    EXPECT_EQ(errorOf([&] {
                  parallelDownloads(
                      downloads, {}, [&](const PendingDownload&, const TextProgress&, const ByteProgress&) { ++calls; },
                      8);
              }),
              "Update size overflow.");
    EXPECT_EQ(calls.load(), 0);
}

TEST_F(ParallelDownloadsTest, ThreadsStartedAreTheSmallerOfDownloadsAndConcurrency) {
    struct Case {
        std::size_t downloads;
        unsigned concurrency;
        std::size_t threads;
    } cases[] = {{3, 8, 3}, {5, 2, 2}, {1, 16, 1}, {20, 16, 16}};
    // Runtimes that start a helper thread along with the first thread of the
    // process (the thread sanitizer does) have done so before counting starts.
    std::thread([] {}).join();
    for (const Case& c : cases) {
        // Taken anew for each case, and includes the calling thread. The previous case has waited
        // for its finished threads to leave the list, so they do not inflate it.
        const std::size_t before = threadCount();
        std::mutex mutex;
        std::set<std::thread::id> ids;
        std::atomic<std::size_t> inFlight{0}, most{0}, seen{0};
        std::size_t during = 0;
        parallelDownloads(
            downloadsOf(c.downloads, 1), {},
            [&](const PendingDownload&, const TextProgress&, const ByteProgress&) {
                const std::size_t now = ++inFlight;
                std::size_t previous = most.load();
                // A failed exchange loads the current peak into previous, so the loop ends either
                // when this thread has stored its value or when another has stored one at least as
                // high.
                while (now > previous && !most.compare_exchange_weak(previous, now)) {
                }
                {
                    std::lock_guard lock(mutex);
                    ids.insert(std::this_thread::get_id());
                }
                // The first round waits until all its threads are in, so each one
                // is seen working at the same time as the others.
                if (++seen <= c.threads) {
                    while (seen.load() < c.threads) std::this_thread::sleep_for(milliseconds(1));
                    std::lock_guard lock(mutex);
                    // The first thread to get the lock counts while the others of its round are
                    // still waiting or queued for the lock, so it sees them all. Later ones may
                    // count fewer, as finished threads go, and the maximum keeps the full number.
                    // Once a further download has begun, seen has moved past the limit and no
                    // count is taken.
                    if (seen.load() == c.threads) during = std::max(during, threadCount());
                }
                --inFlight;
            },
            c.concurrency);
        EXPECT_EQ(ids.size(), c.threads) << c.downloads << " downloads, concurrency " << c.concurrency;
        EXPECT_EQ(most.load(), c.threads) << c.downloads << " downloads, concurrency " << c.concurrency;
        // The calling thread is already in the count from before, so three downloads at
        // concurrency 8 must give exactly three more: it takes no download itself and no helper
        // thread is added.
        EXPECT_EQ(during, before + c.threads) << c.downloads << " downloads, concurrency " << c.concurrency;
        EXPECT_EQ(threadCountOnceSettledAt(before), before) << "threads left behind";
    }
}

TEST_F(ParallelDownloadsTest, ProgressComesFromTheCallingThreadAndCountsPartialFilesFromTheStart) {
    const fs::path cache = temp / "Downloads";
    fs::create_directories(cache);
    // The total is five times 5000, or 25000. Only the partial files of a and b may count at the
    // start, 1000 and 3000; c's is too long, d's is a link, and e has no path to look beside.
    std::vector<PendingDownload> downloads = {
        {"a", 5000, cache / "a"}, {"b", 5000, cache / "b"}, {"c", 5000, cache / "c"},
        {"d", 5000, cache / "d"}, {"e", 5000, {}},
    };
    testing::writeFile(cache / "a.part", std::string(1000, 'x'));
    testing::writeFile(cache / "b.part", std::string(3000, 'x'));
    testing::writeFile(cache / "c.part", std::string(6000, 'x'));  // longer than promised: counts nothing
    testing::writeFile(temp / "elsewhere", std::string(2000, 'x'));
    fs::create_symlink(temp / "elsewhere", cache / "d.part");  // a link counts nothing
    std::vector<std::string> texts;
    std::set<std::thread::id> reporters;
    parallelDownloads(
        downloads,
        [&](const std::string& text) {
            // Written without a lock, which is sound only because the sink runs on the calling
            // thread; the last check of this test holds that rule.
            texts.push_back(text);
            reporters.insert(std::this_thread::get_id());
        },
        [](const PendingDownload& item, const TextProgress& status, const ByteProgress& bytes) {
            for (std::uint64_t n = 0; n <= item.size; n += 500) {
                status("Retrying download...");
                bytes(n + 100000);  // more than the size: counted as the size
                std::this_thread::yield();
            }
        },
        2);
    ASSERT_GE(texts.size(), 2u);
    // 1000 from a and 3000 from b, before any worker has added to them.
    EXPECT_EQ(texts.front(), downloadProgress(4000, 25000));
    EXPECT_EQ(texts.back(), downloadProgress(25000, 25000));
    // The workers also send a retry text through status; it must not reach the caller's sink,
    // which sees nothing but the combined progress.
    for (const auto& text : texts) EXPECT_EQ(text.rfind("Downloading ", 0), 0u) << text;
    EXPECT_EQ(reporters, std::set<std::thread::id>{std::this_thread::get_id()});
}

// The other workers never finish on their own, so the call returning at all shows
// that each one stopped at its next progress report.
TEST_F(ParallelDownloadsTest, OneFailedDownloadStopsEveryOtherAndItsOwnErrorIsRethrown) {
    Reporter reporter;
    std::atomic<int> calledAfterFailure{0};
    std::atomic<bool> failedFlag{false};
    // Kept in a named vector because the worker compares addresses: parallelDownloads has to hand
    // out references to these very items and not to copies.
    const auto downloads = downloadsOf(12, 1000);
    EXPECT_EQ(errorOf([&] {
                  parallelDownloads(
                      downloads, {},
                      [&](const PendingDownload& item, const TextProgress&, const ByteProgress& bytes) {
                          // Counts downloads begun after the failure. The flag is set just before
                          // the throw, so a worker that picks up another item too late shows up
                          // here.
                          if (failedFlag.load()) ++calledAfterFailure;
                          if (&item == &downloads[2]) {
                              // With four workers, the other three must be reporting before this
                              // one throws; otherwise the failure could overtake their start and
                              // the test would not show them being stopped.
                              reporter.awaitStarted(3);
                              failedFlag = true;
                              throw std::runtime_error("Cannot save update download.");
                          }
                          reporter(bytes);
                      },
                      4);
              }),
              "Cannot save update download.");
    EXPECT_EQ(reporter.running.load(), 0);
    // Of twelve downloads one failed and three were reporting; the remaining eight must never have
    // been handed out.
    EXPECT_EQ(reporter.started.load(), 3);
    EXPECT_EQ(calledAfterFailure.load(), 0);
}

// A type of its own, so that the catch clause below proves the exception arrives with its type
// intact and not merely with its text.
struct Cancel : std::runtime_error {
    Cancel() : std::runtime_error("Update cancelled. Your current game is ready to play.") {}
};

TEST_F(ParallelDownloadsTest, TheCallersSinkThatThrowsStopsEveryWorkerAndItsExceptionIsRethrown) {
    Reporter reporter;
    bool caught = false;
    try {
        parallelDownloads(
            downloadsOf(6, 1000),
            [&](const std::string&) {
                // Earlier reports pass, so the cancel comes only when all three workers are
                // running. It relies on the sink being called again after the last of them has
                // started.
                if (reporter.started.load() == 3) throw Cancel();
            },
            [&](const PendingDownload&, const TextProgress&, const ByteProgress& bytes) { reporter(bytes); }, 3);
    } catch (const Cancel& e) {
        caught = true;
        EXPECT_STREQ(e.what(), "Update cancelled. Your current game is ready to play.");
    }
    EXPECT_TRUE(caught);
    EXPECT_EQ(reporter.running.load(), 0);
    // Three of the six downloads were never begun, so the cancel also keeps waiting items from
    // being handed out.
    EXPECT_EQ(reporter.started.load(), 3);
}

TEST_F(ParallelDownloadsTest, ItNeverReturnsWhileAWorkerStillRuns) {
    std::atomic<bool> slowStarted{false}, slowFinished{false};
    const auto downloads = downloadsOf(2, 10);
    EXPECT_EQ(errorOf([&] {
                  parallelDownloads(
                      downloads, {},
                      [&](const PendingDownload& item, const TextProgress&, const ByteProgress&) {
                          if (&item == &downloads[0]) {
                              while (!slowStarted.load()) std::this_thread::sleep_for(milliseconds(1));
                              // Thrown only once the other worker is inside its long sleep, so the
                              // call has a failure in hand while a worker still runs.
                              throw std::runtime_error("first failure");
                          }
                          slowStarted = true;
                          // Busy without reporting: nothing can stop it early.
                          std::this_thread::sleep_for(milliseconds(300));
                          slowFinished = true;
                      },
                      2);
              }),
              "first failure");
    // True only if the call waited out the 300 milliseconds. A return before that would also leave
    // the worker using locals of this test that are about to go.
    EXPECT_TRUE(slowFinished.load());
}

// Real transfers: blobs of a scriptable service, paced so that they are still
// running when one of their batch fails.
class DownloadBatchTest : public testing::NetTest {
protected:
    // Contents by digest, filled in SetUp and not changed afterwards. The map keeps them sorted by
    // digest, so their order has nothing to do with the order in which they were made.
    std::map<std::string, std::string> blobs;
    const fs::path cache = temp / "Downloads";

    void SetUp() override {
        fs::create_directories(cache);
        for (unsigned i = 0; i < 6; ++i) {
            // Sizes run from 150000 to 150005 and each blob has its own seed, so a mix-up between
            // two blobs shows in both length and content.
            std::string bytes = testing::randomBytes(150000 + i, i + 20);
            // std::move is only a cast here: the bytes leave in the assignment itself, after the
            // digest for the key has been computed from them.
            blobs[sha256Hex(bytes)] = std::move(bytes);
        }
    }
    // The handler reads the fixture's blobs through this, so it must not be used after the fixture
    // is gone. A digest that is not in the map gets a 404.
    HttpsServer::Handler serve(std::uint64_t bytesPerSecond) {
        return [this, bytesPerSecond](const HttpRequest& request) {
            const std::string prefix = "/updates/blobs/";
            auto blob = blobs.find(request.path.substr(prefix.size()));
            if (request.path.rfind(prefix, 0) != 0 || blob == blobs.end()) return HttpReply(404);
            HttpReply reply = testing::fileReply(request, blob->second);
            reply.bytesPerSecond = bytesPerSecond;
            return reply;
        };
    }
    // In digest order, the same at each call, so the first item is always the blob at
    // blobs.begin().
    std::vector<PendingDownload> pending() const {
        std::vector<PendingDownload> downloads;
        for (const auto& [digest, bytes] : blobs) downloads.push_back({digest, bytes.size(), cache / digest});
        return downloads;
    }
};

TEST_F(DownloadBatchTest, EveryBlobEndsVerifiedInTheCache) {
    HttpsServer server(serve(0));
    std::vector<std::string> texts;
    downloadBatch(server.url(), pending(), [&](const std::string& text) { texts.push_back(text); });
    for (const auto& [digest, bytes] : blobs) {
        EXPECT_EQ(testing::readFile(cache / digest), bytes);
        EXPECT_FALSE(fs::exists(cache / (digest + ".part")));
    }
    std::uint64_t total = 0;
    for (const auto& item : pending()) total += item.size;
    EXPECT_EQ(texts.back(), downloadProgress(total, total));
    // One request for each blob: nothing was fetched twice or in pieces.
    EXPECT_EQ(server.requests().size(), blobs.size());
}

TEST_F(DownloadBatchTest, ABatchCancelledHalfWayResumesCountingWhatIsDoneAgainstTheSameTotal) {
    auto downloads = pending();
    std::uint64_t total = 0;
    for (const auto& item : downloads) total += item.size;
    // Two blobs arrive whole; one stalls after 50000 bytes, the rest before any.
    const std::string stalling = downloads[2].digest;
    HttpsServer server([&](const HttpRequest& request) {
        HttpReply reply = serve(0)(request);
        const std::string digest = request.path.substr(std::string("/updates/blobs/").size());
        if (digest == stalling) reply.stallAfter = 50000;
        else if (digest != downloads[0].digest && digest != downloads[1].digest) reply.stallAfter = 0;
        return reply;
    });
    // Taken from the items' own sizes, since digest order decides which blobs come first. It is a
    // little over 350000 bytes.
    const std::uint64_t halfWay = downloads[0].size + downloads[1].size + 50000;
    const std::string cancelled = "Update cancelled. Your current game is ready to play.";
    std::vector<Progress> first;
    const TextProgress cancelHalfWay{[](const std::string&) {},
                                     [&](const Progress& value) {
                                         first.push_back(value);
                                         // Throwing from the sink is how the caller cancels. The
                                         // value is recorded first, so the last entry is the one
                                         // that set off the cancel.
                                         if (value.done >= halfWay) throw std::runtime_error(cancelled);
                                     }};
    EXPECT_EQ(errorOf([&] { downloadBatch(server.url(), downloads, cancelHalfWay); }), cancelled);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front(), downloading(0, total)) << "nothing on disk at first";
    EXPECT_EQ(first.back(), downloading(halfWay, total));
    ASSERT_EQ(fs::file_size(downloads[2].path.string() + ".part"), 50000u);

    server.setHandler(serve(0));
    // The server goes on counting across both runs; requests before this mark belong to the
    // cancelled one.
    const std::size_t requestsBefore = server.requests().size();
    std::vector<Progress> resumed;
    downloadBatch(server.url(), downloads,
                  TextProgress{[](const std::string&) {}, [&](const Progress& value) { resumed.push_back(value); }});
    ASSERT_FALSE(resumed.empty());
    EXPECT_EQ(resumed.front(), downloading(halfWay, total)) << "completed and partial bytes count from the start";
    EXPECT_EQ(resumed.back(), downloading(total, total));
    // A resumed transfer must not fall back to zero on its way: the count may stand still but not
    // drop.
    for (std::size_t i = 1; i < resumed.size(); ++i) EXPECT_GE(resumed[i].done, resumed[i - 1].done) << i;
    for (const auto& item : downloads) EXPECT_EQ(testing::readFile(item.path), blobs[item.digest]);
    // The two whole blobs were not asked for again; the stalled one went on from its part.
    const auto requests = server.requests();
    // Six blobs less the two already complete leave four requests.
    ASSERT_EQ(requests.size() - requestsBefore, downloads.size() - 2);
    for (std::size_t i = requestsBefore; i < requests.size(); ++i) {
        EXPECT_NE(requests[i].path, "/updates/blobs/" + downloads[0].digest);
        EXPECT_NE(requests[i].path, "/updates/blobs/" + downloads[1].digest);
        if (requests[i].path == "/updates/blobs/" + stalling) {
            // Bytes 0 to 49999 are in the partial file, so the request has to start at offset
            // 50000.
            EXPECT_EQ(requests[i].rangeStart, std::optional<std::uint64_t>(50000));
        }
    }
}

TEST_F(DownloadBatchTest, ABatchWhoseConnectionIsLostShowsTheCountdownAndFinishesWhenTheServiceIsBack) {
    auto downloads = pending();
    std::uint64_t total = 0;
    for (const auto& item : downloads) total += item.size;
    // Every request fails until the test has seen the countdown, then the service
    // is back.
    std::atomic<bool> back{false};
    HttpsServer server([&](const HttpRequest& request) {
        if (!back.load()) return HttpReply{503, "busy"};
        return serve(0)(request);
    });
    // The pauses go by at once, except that a worker in its countdown waits there
    // until the countdown has been reported: the report comes from another thread.
    const int shortSteps = retrySteps(0) + retrySteps(1) + retrySteps(2);
    std::mutex mutex;
    std::condition_variable seen;
    const RetryPause pause = [&](milliseconds) {
        // Counted per thread, because each worker goes through its own retries; a shared count
        // would let the steps of several workers add up and block one of them too early.
        thread_local int steps = 0;
        if (++steps <= shortSteps) return;
        std::unique_lock lock(mutex);
        seen.wait(lock, [&] { return back.load(); });
    };
    std::vector<Progress> values;
    downloadBatch(server.url(), downloads,
                  TextProgress{[](const std::string&) {},
                               [&](const Progress& value) {
                                   values.push_back(value);
                                   if (value.step != ProgressStep::Reconnecting) return;
                                   std::lock_guard lock(mutex);
                                   // Set under the mutex so that a worker cannot test the
                                   // condition, miss the change and then sleep through the
                                   // notification. It is atomic as well because the server's
                                   // handler reads it without the lock.
                                   back.store(true);
                                   seen.notify_all();
                               }},
                  pause);
    const auto countdown = std::find_if(values.begin(), values.end(),
                                        [](const Progress& v) { return v.step == ProgressStep::Reconnecting; });
    ASSERT_NE(countdown, values.end()) << "a countdown was reported";
    EXPECT_EQ(countdown->total, total);
    // The service answered nothing but 503 until now, so no byte of any blob can have counted.
    EXPECT_EQ(countdown->done, 0u);
    EXPECT_GE(countdown->secondsLeft, 1u);
    EXPECT_LE(countdown->secondsLeft, 10u);
    EXPECT_EQ(values.back(), downloading(total, total));
    for (const auto& item : downloads) EXPECT_EQ(testing::readFile(item.path), blobs[item.digest]);
}

TEST_F(DownloadBatchTest, OneDownloadWaitingForItsConnectionIsNoCountdownWhileAnotherStillReceives) {
    auto downloads = pending();
    const std::string failing = downloads[0].digest;
    const std::string receiving = downloads[1].digest;
    // One blob's answers fail; another's stalls with its connection open, still a
    // running transfer; the rest arrive.
    HttpsServer server([&](const HttpRequest& request) {
        const std::string digest = request.path.substr(std::string("/updates/blobs/").size());
        if (digest == failing) return HttpReply{503, "busy"};
        HttpReply reply = serve(0)(request);
        if (digest == receiving) reply.stallAfter = 1000;
        return reply;
    });
    // The failing download's worker stops in its countdown until the test is done.
    const int shortSteps = retrySteps(0) + retrySteps(1) + retrySteps(2);
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> counting{false};
    // A plain bool, because it is read and written only with the mutex held.
    bool released = false;
    const RetryPause pause = [&](milliseconds) {
        thread_local int steps = 0;
        if (++steps <= shortSteps) return;
        // Set before the worker blocks; from here on the sink collects what is shown while one
        // download is counting down.
        counting.store(true);
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return released; });
    };
    const std::string cancelled = "Update cancelled. Your current game is ready to play.";
    std::vector<Progress> whileCounting;
    const TextProgress sink{[](const std::string&) {},
                            [&](const Progress& value) {
                                if (!counting.load()) return;
                                whileCounting.push_back(value);
                                if (whileCounting.size() < 3) return;
                                std::lock_guard lock(mutex);
                                // Has to happen before the throw: the failing worker is blocked in
                                // its pause, where no progress report can stop it, and would
                                // otherwise never wake. The guard gives up the mutex as the
                                // exception leaves.
                                released = true;
                                changed.notify_all();
                                throw std::runtime_error(cancelled);
                            }};
    EXPECT_EQ(errorOf([&] { downloadBatch(server.url(), downloads, sink, pause); }), cancelled);
    ASSERT_EQ(whileCounting.size(), 3u);
    // While one transfer still has its connection open, the batch as a whole must be shown as
    // downloading, even though another item is in its countdown.
    for (const Progress& value : whileCounting) EXPECT_EQ(value.step, ProgressStep::Downloading);
}

TEST_F(DownloadBatchTest, AFailingBlobStopsTheRunningTransfersWhichKeepTheirPartialFiles) {
    // Every answer stalls: the transfers cannot end but by being stopped.
    HttpsServer server([this](const HttpRequest& request) {
        HttpReply reply = serve(0)(request);
        reply.stallAfter = 1000;
        return reply;
    });
    auto downloads = pending();
    // The last one handed out cannot even start: its cache name is a link.
    fs::create_symlink(temp / "elsewhere", downloads.back().path);
    EXPECT_EQ(errorOf([&] { downloadBatch(server.url(), downloads, {}); }), "Unsafe download cache path.");
    // A worker the failure overtook before it started has no partial file; every one
    // that started keeps what it received, and none got a digest name.
    for (std::size_t i = 0; i + 1 < downloads.size(); ++i) {
        EXPECT_FALSE(fs::exists(downloads[i].path));
        const fs::path part = downloads[i].path.string() + ".part";
        if (!fs::exists(part)) continue;
        const std::string kept = testing::readFile(part);
        // Whatever was kept must be the exact beginning of its blob, or a later resume would build
        // on wrong bytes. Its length is left open, since a transfer may be stopped before its 1000
        // bytes are in.
        EXPECT_EQ(kept, blobs[downloads[i].digest].substr(0, kept.size()));
    }
}

TEST_F(DownloadBatchTest, AStalledTransferStopsWhenTheBatchFails) {
    HttpsServer server([this](const HttpRequest& request) {
        // Sends the first blob whatever is asked for. That fits, because the only item here that
        // is really fetched is downloads[0], the same first blob in digest order.
        HttpReply reply = testing::fileReply(request, blobs.begin()->second);
        reply.stallAfter = 1000;
        return reply;
    });
    auto downloads = pending();
    downloads.resize(2);
    std::atomic<bool> stalled{false};
    EXPECT_EQ(errorOf([&] {
                  parallelDownloads(
                      downloads, {},
                      [&](const PendingDownload& item, const TextProgress& status, const ByteProgress& bytes) {
                          if (&item == &downloads[1]) {
                              // Fails once the other transfer has its 1000 bytes and waits.
                              while (!stalled.load()) std::this_thread::sleep_for(milliseconds(1));
                              throw std::runtime_error("Cannot save update download.");
                          }
                          downloadURL(server.url() + "/updates/blobs/" + item.digest, item.digest, item.size,
                                      item.path, status, [&](std::uint64_t position) {
                                          // Noted before the report is passed on, because bytes
                                          // may throw to stop this worker and the other one waits
                                          // for the flag.
                                          if (position >= 1000) stalled = true;
                                          bytes(position);
                                      });
                      },
                      2);
              }),
              "Cannot save update download.");
    // The stopped transfer keeps exactly the 1000 bytes sent before the stall.
    EXPECT_EQ(fs::file_size(downloads[0].path.string() + ".part"), 1000u);
}

}  // namespace
}  // namespace bwd
