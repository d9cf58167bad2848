/*
 * Kills a seeding process at chosen instants and checks what it leaves behind. For each case the
 * test builds a new support folder, starts the seeding in a child, and polls the save folder from
 * the parent until the case's condition holds. After the kill, files under final names must be
 * whole and the marker absent; a second seeding, run in the test process, must then complete the
 * set. One save is 64 MiB, so that its copy lasts long enough to be caught halfway.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "fs/hash.hpp"
#include "save_tree.hpp"
#include "saves/seed.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
using namespace bwd::testing;

const std::string older = revision('a');
const std::string fresh = revision('f');
constexpr std::uintmax_t largeSize = 64ull << 20;

// The size of the temporary copy of `name` in flight, if one is there.
std::optional<std::uintmax_t> copyInFlight(const fs::path& saves, const std::string& name) {
    // The error code keeps the poll from throwing when the save folder does not exist yet: the
    // iterator is then already at its end and the result is empty.
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(saves, error)) {
        const std::string entryName = entry.path().filename().string();
        // The leading dash and the match at the end tell the save from its thumbnail: a temporary
        // name ending in "-brin.s02.hd.png" does not count as a copy of "brin.s02".
        if (entryName.starts_with(".save-import-") && entryName.ends_with("-" + name)) {
            const std::uintmax_t size = fs::file_size(entry.path(), error);
            // The copy may get its final name between the listing and the size query. The query
            // then fails, and the search goes on as if the entry had not been there.
            if (!error) return size;
        }
    }
    return std::nullopt;
}

// Every file under a save's or thumbnail's name holds the whole source; only
// temporary names may hold less.
void expectOnlyWholeFiles(const fs::path& saves, const fs::path& source) {
    // Throws if the folder is missing, so a caller that cannot be sure of it checks first.
    for (const fs::directory_entry& entry : fs::directory_iterator(saves)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".save-import-")) continue;
        // In a helper, a failed ASSERT only returns from the helper; the calling test runs on,
        // marked as failed.
        ASSERT_TRUE(fs::exists(source / name)) << "unexpected " << name;
        EXPECT_EQ(bwd::hashFile(entry.path()), bwd::hashFile(source / name)) << name;
        EXPECT_EQ(fs::last_write_time(entry.path()), fs::last_write_time(source / name)) << name;
    }
}

TEST(SeedCrashTest, KilledSeedingNeverLeavesAPartialSaveAndTheNextSeedingCompletes) {
    TempDir temp;
    ScopedHome home(temp.path());
    // One large save, written once and hard-linked into every round's tree.
    const fs::path large = temp / "large";
    {
        std::string block(1 << 20, '\0');
        // A pattern with a period of 251 bytes, which does not divide the 1 MiB block, so blocks
        // lost, shifted or left as zeros change the hash.
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
        std::string bytes;
        for (std::uintmax_t written = 0; written < largeSize; written += block.size()) bytes += block;
        writeFileAt(large, bytes, moment(3));
    }

    struct Case {
        const char* moment;
        // Polled until true; the child is killed at that instant.
        std::function<bool(const fs::path& saves)> killNow;
    };
    const Case cases[] = {
        {"while the large save is being copied",
         [](const fs::path& saves) {
             auto size = copyInFlight(saves, "brin.s02");
             // Both bounds are strict: 0 means that no byte has arrived yet, and largeSize belongs
             // to the next case.
             return size && *size > 0 && *size < largeSize;
         }},
        {"once the large save's bytes are all copied, before it has its name",
         [](const fs::path& saves) {
             auto size = copyInFlight(saves, "brin.s02");
             return size && *size == largeSize;
         }},
        {"right after the first save was published",
         [](const fs::path& saves) { return fs::exists(saves / "brin.s01"); }},
        {"as soon as the seeding starts", [](const fs::path&) { return true; }},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.moment);
        const fs::path support = temp / ("support-" + std::to_string(round++));
        const fs::path source = savesFolder(support, older);
        writeFileAt(source / "brin.s01", "small one", moment(1));
        writeFileAt(source / "brin.s01.hd.png", "thumbnail one", moment(1));
        fs::create_directories(source);
        // The link shares content and modification time with `large`, so the source already
        // carries moment(3) and no round has to write 64 MiB again.
        fs::create_hard_link(large, source / "brin.s02");
        writeFileAt(source / "brin.s02.hd.png", "thumbnail two", moment(3));
        writeFileAt(source / "brin.s03", "small three", moment(1));
        const fs::path saves = savesFolder(support, fresh);
        const fs::path marker = releaseFolder(support, fresh) / "saves-initialized";

        Child seeder([&] {
            bwd::seed(support, fresh, false);
            return 0;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool killed = false;
        // The marker ends the loop as well, because a seeding that got that far can no longer be
        // interrupted. `killed` then stays false and the assertion below reports the missed
        // moment. There is no sleep between polls, since the windows are short.
        while (std::chrono::steady_clock::now() < deadline && !fs::exists(marker)) {
            if (c.killNow(saves)) {
                seeder.kill(SIGKILL);
                killed = true;
                break;
            }
        }
        ASSERT_TRUE(killed) << "the seeding ended before the moment came";
        // Proves that the child died from the signal and did not exit by itself just before it.
        ASSERT_EQ(seeder.exitCode(), -SIGKILL);
        EXPECT_FALSE(fs::exists(marker));
        // A child killed at once may not have created the save folder yet.
        if (fs::exists(saves)) expectOnlyWholeFiles(saves, source);

        // Not forced: what the killed run left behind must not keep an ordinary seeding from
        // finishing. Leftover temporary files are tolerated, as expectOnlyWholeFiles skips them.
        bwd::seed(support, fresh, false);
        EXPECT_EQ(readFile(marker), "1\n");
        expectOnlyWholeFiles(saves, source);
        // expectOnlyWholeFiles judges only the files it finds; this loop notices the ones that are
        // missing.
        for (const char* name : {"brin.s01", "brin.s01.hd.png", "brin.s02", "brin.s02.hd.png", "brin.s03"})
            EXPECT_TRUE(fs::is_regular_file(saves / name)) << name;
    }
}

}  // namespace
