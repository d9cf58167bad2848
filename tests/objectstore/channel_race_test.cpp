// Two or more pushes to one store at once: the store's channel only ever moves
// forward, and a push that lost says so and which sequence the store holds.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <thread>

#include "release/channel.hpp"
#include "store_fixture.hpp"
#include "support/child.hpp"
#include "support/strace.hpp"

namespace bwd::testing {
namespace {
namespace fs = std::filesystem;

class ChannelRaceTest : public StoreTest {
protected:
    // A copy of the tree as it is now, for a push of this sequence.
    fs::path keepTree(std::uint64_t sequence) {
        const fs::path copy = temp / ("tree-" + std::to_string(sequence));
        fs::copy(tree, copy, fs::copy_options::recursive);
        return copy;
    }
};

// What a push that lost prints: the sequence the store holds and its own.
std::string lostSentence(std::uint64_t stored, std::uint64_t own) {
    return "The store's channel is newer (sequence " + std::to_string(stored) + ") than the tree's (sequence " +
           std::to_string(own) + "); refusing to replace it.";
}

// The process id of the program strace stopped, once the trace at `trace` says so.
std::optional<pid_t> stoppedIn(const fs::path& trace) {
    if (!fs::exists(trace)) return std::nullopt;
    const std::string text = readFile(trace);
    const auto at = text.find("--- stopped by SIGSTOP ---");
    if (at == std::string::npos) return std::nullopt;
    const auto line = text.rfind('\n', at);
    return static_cast<pid_t>(std::stol(text.substr(line == std::string::npos ? 0 : line + 1)));
}

TEST_F(ChannelRaceTest, AnOlderPushThatOverlapsANewerOneLosesAndSaysWhichSequenceTheStoreHolds) {
    publishApp("v1", {"--files", "2"});
    ASSERT_EQ(push().code, 0);
    const fs::path app = temp / "v1" / "Brinewood Remastered.app";
    std::vector<fs::path> trees{{}, {}};  // by sequence, from 2
    for (int i = 0; i < 4; ++i) {
        const auto published = publishTool({"publish", app.string(), "--to", tree.string()});
        ASSERT_EQ(published.code, 0) << published.output;
        trees.push_back(keepTree(trees.size()));
    }
    // The older push is stopped (strace sends it SIGSTOP) when it opens its tree's
    // channel for the second time, just before it reads the store's channel again,
    // or for the third, when it has read the store's channel and is about to send
    // its own under If-Match; the newer push runs from start to end meanwhile.
    struct Case {
        std::string name;
        std::uint64_t older;
        int open;
        bool refusedWrite;  // the store refused the older push's conditional write
    };
    const Case cases[] = {
        {"stopped before it reads the store's channel again", 2, 2, false},
        {"stopped between reading the store's channel and writing its own", 4, 3, true},
    };
    for (const auto& c : cases) {
        const fs::path olderTree = trees[c.older];
        const fs::path trace = temp / ("trace-" + std::to_string(c.older));
        const fs::path log = temp / ("older-" + std::to_string(c.older) + ".log");
        Child olderPush(
            execWithOutputTo(traced({"-o", trace.string(), "-P", (olderTree / "updates/macos/latest.json").string(),
                                     "-e", "trace=openat", "-e",
                                     "inject=openat:signal=SIGSTOP:when=" + std::to_string(c.open)},
                                    pushArgumentsOf(olderTree)),
                             log));
        std::optional<pid_t> stopped;
        while (!(stopped = stoppedIn(trace))) {
            ASSERT_EQ(::waitpid(olderPush.pid(), nullptr, WNOHANG), 0)
                << c.name << ": the older push ended early: " << readFile(log);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const auto newer = runProgram(pushArgumentsOf(trees[c.older + 1]));
        ASSERT_EQ(newer.code, 0) << c.name << ": " << newer.output;
        ASSERT_EQ(channelSequence(gatewayUrl), c.older + 1) << c.name;
        ASSERT_EQ(::kill(*stopped, SIGCONT), 0) << c.name;

        EXPECT_EQ(olderPush.exitCode(), 1) << c.name << ": " << readFile(log);
        const std::string output = readFile(log);
        EXPECT_NE(output.find(lostSentence(c.older + 1, c.older)), std::string::npos) << c.name << ": " << output;
        EXPECT_EQ(output.find("The store's channel changed while this push wrote its own") != std::string::npos,
                  c.refusedWrite)
            << c.name << ": " << output;
        EXPECT_EQ(output.find("Pushed sequence"), std::string::npos) << c.name << ": " << output;
        EXPECT_EQ(channelSequence(gatewayUrl), c.older + 1) << c.name;
    }
}

TEST_F(ChannelRaceTest, PushesStartedTogetherLeaveTheNewestChannelAndEveryLoserSaysWhichSequenceTheStoreHolds) {
    // Trees of successive sequences of one release, whose contents the store holds
    // already: every push goes straight to the channel, so that they meet there.
    publishApp("v1", {"--files", "2"});
    ASSERT_EQ(push().code, 0);
    const fs::path app = temp / "v1" / "Brinewood Remastered.app";
    constexpr int rounds = 4;
    constexpr int together = 4;
    std::vector<fs::path> trees{{}, {}};  // by sequence, from 2
    for (int i = 0; i < rounds * together; ++i) {
        const auto published = publishTool({"publish", app.string(), "--to", tree.string()});
        ASSERT_EQ(published.code, 0) << published.output;
        trees.push_back(keepTree(trees.size()));
    }
    std::mt19937 random(std::random_device{}());
    int reread = 0;  // pushes whose conditional write the store refused at least once
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::uint64_t> sequences;
        for (int k = 0; k < together; ++k) sequences.push_back(2 + static_cast<std::uint64_t>(round * together + k));
        std::shuffle(sequences.begin(), sequences.end(), random);
        std::vector<std::unique_ptr<Child>> pushes;
        for (const std::uint64_t sequence : sequences) {
            pushes.push_back(
                std::make_unique<Child>(execWithOutputTo(pushArgumentsOf(trees[sequence]),
                                                         temp / ("push-" + std::to_string(sequence) + ".log"))));
        }
        const std::uint64_t newest = *std::max_element(sequences.begin(), sequences.end());
        for (std::size_t k = 0; k < pushes.size(); ++k) {
            const std::uint64_t sequence = sequences[k];
            const int code = pushes[k]->exitCode();
            const std::string output = readFile(temp / ("push-" + std::to_string(sequence) + ".log"));
            const std::string label = "round " + std::to_string(round) + ", sequence " + std::to_string(sequence);
            if (output.find("The store's channel changed while this push wrote its own") != std::string::npos) ++reread;
            if (sequence == newest) {
                EXPECT_EQ(code, 0) << label << ": " << output;
                continue;
            }
            if (code == 0) continue;  // it wrote before a newer one did
            EXPECT_EQ(code, 1) << label << ": " << output;
            std::smatch match;
            const std::regex sentence(
                R"(The store's channel is newer \(sequence (\d+)\) than the tree's \(sequence (\d+)\); refusing to replace it\.)");
            ASSERT_TRUE(std::regex_search(output, match, sentence)) << label << ": " << output;
            EXPECT_GT(std::stoull(match[1]), sequence) << label << ": " << output;
            EXPECT_EQ(std::stoull(match[2]), sequence) << label << ": " << output;
        }
        EXPECT_EQ(channelSequence(gatewayUrl), newest) << "round " << round;
    }
    std::cout << reread << " of " << rounds * together << " pushes found the channel changed under their write\n";
}

TEST_F(ChannelRaceTest, AnotherReleaseOfTheSameSequenceIsNeverReplaced) {
    publishApp("v1", {"--files", "2"});
    const fs::path first = keepTree(1);
    fs::remove_all(tree);
    publishApp("other", {"--version", "1.1", "--seed", "other", "--files", "2"});
    ASSERT_EQ(push().code, 0);
    const auto refused = runProgram(pushArgumentsOf(first));
    EXPECT_EQ(refused.code, 1) << refused.output;
    EXPECT_NE(refused.output.find("The store's channel is another release of the same sequence (1), pushed by another "
                                  "publisher; refusing to replace it."),
              std::string::npos)
        << refused.output;
    EXPECT_EQ(treeManifest().header.at("version"), "1.1");
    TempDir state;
    EXPECT_EQ(checkChannel(gatewayUrl, state.path(), 30000, {}).at("version"), "1.1");
}

}  // namespace
}  // namespace bwd::testing
