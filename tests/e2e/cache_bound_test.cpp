// What the launcher keeps on the player's disk beside the game: the download cache
// never holds the installed game a second time, whether the game came by an
// install, an update or a repair.

#include <bwd/settings.hpp>

#include <fstream>

#include "core/locations.hpp"
#include "e2e_fixture.hpp"
#include "support/random_bytes.hpp"
#include "tools/client/headless_update.hpp"

namespace bwd::testing {
namespace fs = std::filesystem;

namespace {

// Overwrites `bytes` in place at `offset`, as a disk fault or a careless tool would.
void overwrite(const fs::path& file, std::streamoff offset, const std::string& bytes) {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(offset);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(out.flush()) << file;
}

}  // namespace

// A large file travels as chunks, which are assembled into the installed file; a
// small one is linked from the cache into the game. After each step only links of
// the game's own files may stay in the cache: its chunks, compressed forms and the
// previous release's contents go.
TEST_F(EndToEnd, TheDownloadCacheKeepsNoSecondCopyOfTheInstalledGame) {
    const std::string big = "Contents/Resources/Data/big.pak";
    const std::string bigBytes = randomBytes(12 << 20, 1);
    const fs::path first = makeRelease("release-1", "1.0", {"--files", "3"});
    writeFile(first / big, bigBytes);
    publish(first);
    const fs::path installed = games / "Brinewood Remastered.app";
    const ClientFolders folders{installed, stateDirectory(installed), cacheFolder()};
    EXPECT_FALSE(updateHeadless(std::string(settings::serviceUrl), folders).wasInstalled);
    EXPECT_EQ(contents(installed), contents(first));
    EXPECT_EQ(cacheCopies(installed), std::set<std::string>()) << "after the install";
    EXPECT_FALSE(cachedBlobs().empty()) << "the downloads linked into the game stay";

    // The update changes the middle of the large file: the rest of its chunks come
    // from the installed file.
    const fs::path second = makeRelease("release-2", "2.0", {"--files", "3"});
    std::string changed = bigBytes;
    changed.replace(6 << 20, 100000, randomBytes(100000, 2));
    writeFile(second / big, changed);
    publish(second);
    const HeadlessUpdate update = updateHeadless(std::string(settings::serviceUrl), folders);
    EXPECT_TRUE(update.wasInstalled);
    EXPECT_EQ(update.version, "2.0");
    EXPECT_LT(update.downloadBytes, std::uint64_t{12} << 20) << "the large file is not downloaded whole";
    EXPECT_EQ(contents(installed), contents(second));
    EXPECT_EQ(cacheCopies(installed), std::set<std::string>()) << "after the update";

    // One chunk of the large file damaged in place, a small file deleted: the
    // repair downloads the chunk and takes the small file from the cache.
    overwrite(installed / big, 3 << 20, "damage");
    fs::remove(installed / "Contents/Resources/version.txt");
    auto session = launch({updater(installed).string(), "--root", installed.string(), "--repair"});
    {
        auto shown = window();
        ASSERT_TRUE(shown.found()) << readFile(lastOutput());
        ASSERT_TRUE(shown.waitFor(Look::Question)) << readFile(lastOutput());
        shown.click(LauncherWindow::acceptX, LauncherWindow::acceptY);
        ASSERT_TRUE(shown.waitFor(Look::Notice)) << readFile(lastOutput());
        shown.click(LauncherWindow::noticeX, LauncherWindow::noticeY);
        ASSERT_TRUE(shown.waitFor(Look::Play)) << readFile(lastOutput());
        shown.pressEscape();
    }
    EXPECT_EQ(session->exitCode(), 0) << readFile(lastOutput());
    EXPECT_NE(readFile(lastOutput()).find("Notice: The game files are repaired.\n"), std::string::npos)
        << readFile(lastOutput());
    EXPECT_EQ(contents(installed), contents(second));
    EXPECT_EQ(cacheCopies(installed), std::set<std::string>()) << "after the repair";
}

}  // namespace bwd::testing
