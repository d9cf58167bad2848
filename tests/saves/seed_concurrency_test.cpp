#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <memory>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"
#include "save_tree.hpp"
#include "saves/publish.hpp"
#include "saves/seed.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
using namespace bwd::testing;

const std::string fresh = revision('f');

// Three older releases with overlapping slots: newer and older copies, equal times
// (the path decides), thumbnails, a few larger saves that keep a copy in flight
// long enough for the seeders to overlap, and one slot the new release has already.
void buildReleases(const fs::path& support) {
    const char releases[] = {'a', 'b', 'c'};
    for (int r = 0; r < 3; ++r) {
        const fs::path saves = savesFolder(support, revision(releases[r]));
        for (int slot = 0; slot < 40; ++slot) {
            if ((slot + r) % 4 == 0) continue;  // not every release has every slot
            const std::string name = "brin.s" + std::string(slot < 10 ? "0" : "") + std::to_string(slot);
            std::string bytes = name + " of release " + releases[r];
            if (slot % 8 == 0) bytes.append(512 * 1024, static_cast<char>('a' + r));
            writeFileAt(saves / name, bytes, moment((slot * 7 + r * 3) % 5));
            if (slot % 3 == 0) {
                writeFileAt(saves / (name + ".hd.png"), "thumbnail " + bytes.substr(0, 40), moment(slot));
                writeFileAt(saves / (name + ".hd.small.png"), "small " + bytes.substr(0, 40), moment(slot));
            }
        }
    }
    writeFileAt(savesFolder(support, fresh) / "brin.s01", "already here", moment(2));
}

// What a comparison of two seeded release folders must ignore: when the marker
// was written.
std::map<std::string, TreeEntry> result(const fs::path& support) {
    auto entries = snapshot(releaseFolder(support, fresh));
    entries["saves-initialized"].time = {};
    return entries;
}

// Blocks every child until the parent has started them all.
class StartLine {
public:
    StartLine() {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        read_ = bwd::UniqueFd(fds[0]);
        write_ = bwd::UniqueFd(fds[1]);
    }
    // In a child: waits until the parent opens the line.
    void wait() {
        write_.reset();
        char byte;
        while (::read(read_.get(), &byte, 1) < 0 && errno == EINTR) {
        }
    }
    void open() { write_.reset(); }

private:
    bwd::UniqueFd read_;
    bwd::UniqueFd write_;
};

TEST(SeedConcurrencyTest, ProcessesSeedingTheSameReleaseAtOnceGiveTheResultOfOneSeeding) {
    TempDir temp;
    ScopedHome home(temp.path());
    const fs::path alone = temp / "alone";
    buildReleases(alone);
    bwd::seed(alone, fresh, false);
    const auto expected = result(alone);
    ASSERT_GT(expected.size(), 60u);

    constexpr int rounds = 3;
    constexpr int seeders = 4;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path together = temp / ("together-" + std::to_string(round));
        buildReleases(together);
        StartLine start;
        std::vector<std::unique_ptr<Child>> children;
        for (int i = 0; i < seeders; ++i) {
            children.push_back(std::make_unique<Child>([&] {
                start.wait();
                bwd::seed(together, fresh, /*force=*/i % 2 == 0);
                return 0;
            }));
        }
        start.open();
        for (auto& child : children) EXPECT_EQ(child->exitCode(), 0);

        EXPECT_EQ(result(together), expected);
        for (const fs::directory_entry& entry : fs::directory_iterator(savesFolder(together, fresh)))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".save-import-")) << entry.path();
    }
}

// A copy keeps the time of the bytes it holds: while the source path keeps being
// swapped between two versions of a save, every published copy carries the time
// of the version whose bytes it got.
TEST(PublishTest, ACopyTakesTheTimeOfTheFileItCopied) {
    TempDir temp;
    const fs::path source = temp / "from/brin.s01";
    const fs::path other = temp / "from/other";
    writeFileAt(source, std::string(4096, 'a'), moment(1));
    writeFileAt(other, std::string(4096, 'b'), moment(2));
    std::atomic<bool> done = false;
    std::thread swapper([&] {
        while (!done) ::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
    });
    int mismatches = 0;
    for (int round = 0; round < 300; ++round) {
        const fs::path saves = temp / ("to" + std::to_string(round));
        fs::create_directories(saves);
        bwd::publish(source, saves);
        const std::string bytes = readFile(saves / "brin.s01");
        const auto time = fs::last_write_time(saves / "brin.s01");
        if (time != moment(bytes[0] == 'a' ? 1 : 2)) ++mismatches;
    }
    done = true;
    swapper.join();
    EXPECT_EQ(mismatches, 0) << "copies carried the time of the other version";
}

}  // namespace
