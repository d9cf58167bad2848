/*
 * Builds sample releases, publishes them to the local service, starts programs on the case's
 * display and reduces the results on disk to sets that tests can compare. HOME, the games folder,
 * the game log and the captured output lie under the case's temporary folder. The service tree
 * lies outside it and outlives the case, so the channel file is removed before a case and again
 * after one that published.
 */
#include "e2e_fixture.hpp"

#include <sys/stat.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "core/locations.hpp"
#include "fs/hash.hpp"

namespace bwd::testing {
namespace fs = std::filesystem;

namespace {

fs::path serviceTree() { return fs::path(BWD_SERVICE_DIR) / "www"; }

}  // namespace

void EndToEnd::SetUp() {
    home = temp / "home";
    gameLog = temp / "game.log";
    games = temp / "games";
    fs::create_directories(home);
    fs::create_directories(games);
    // A fatal failure here makes GoogleTest skip the test body, so no case runs without a display;
    // TearDown still runs.
    ASSERT_FALSE(display_.name().empty()) << "Xvfb did not start";
    // The root channel belongs to one case at a time; a leftover of a crashed run
    // would only confuse this one.
    std::error_code error;
    fs::remove(serviceTree() / "updates/macos/latest.json", error);
}

void EndToEnd::TearDown() {
    std::error_code error;
    if (published_) fs::remove(serviceTree() / "updates/macos/latest.json", error);
}

fs::path EndToEnd::makeRelease(const std::string& name, const std::string& version,
                               const std::vector<std::string>& options) {
    const fs::path app = temp / name / "Brinewood Remastered.app";
    // Status 3 marks an exit that came from the game: the launcher cases that end without playing
    // expect 0.
    std::vector<std::string> all{"--version", version, "--exit-status", "3", "--log", gameLog.string()};
    all.insert(all.end(), options.begin(), options.end());
    makeGame(app, all);
    return app;
}

void EndToEnd::publish(const fs::path& app) {
    const fs::path output = temp / "publish.txt";
    // Set before the tool runs, so a publish that fails halfway is still cleaned up.
    published_ = true;
    ASSERT_EQ(runToEnd({publishTool().string(), "publish", app.string(), "--to", serviceTree().string()}, {}, output),
              0)
        << readFile(output);
}

void EndToEnd::installCopy(const fs::path& app, const fs::path& target) {
    fs::create_directories(target.parent_path());
    // Links are copied as links, not as the files they point to. Existing files are not
    // overwritten: a target that already holds them makes the copy throw.
    fs::copy(app, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

Environment EndToEnd::environment() const {
    Environment all = displayEnvironment(display_);
    all.emplace_back("HOME", home.string());
    return all;
}

void EndToEnd::updateThroughWindow(const fs::path& installed, const std::string& questionShot) {
    auto session = launch({updater(installed).string(), "--root", installed.string()});
    auto shown = window();
    ASSERT_TRUE(shown.found()) << readFile(lastOutput());
    // A window on screen may not show its menu yet; a click then may land on
    // nothing, as a player's would.
    ASSERT_TRUE(shown.waitFor(Look::Play)) << readFile(lastOutput());
    shown.click(LauncherWindow::updateX, LauncherWindow::updateY);
    ASSERT_TRUE(shown.waitFor(Look::Question)) << readFile(lastOutput());
    if (!questionShot.empty()) shown.screenshot(questionShot);
    shown.click(LauncherWindow::acceptX, LauncherWindow::acceptY);
    // The 3 is the status makeRelease gives the game, so it shows that the session went on from
    // the update to play.
    EXPECT_EQ(session->exitCode(), 3) << readFile(lastOutput());
}

std::unique_ptr<Child> EndToEnd::launch(const std::vector<std::string>& argv) {
    // Each launch moves lastOutput() to a new file; keep the earlier path if it is needed after
    // another launch.
    output_ = temp / ("out-" + std::to_string(++launched_) + ".txt");
    return start(argv, environment(), output_);
}

std::set<std::string> EndToEnd::contents(const fs::path& app) {
    std::set<std::string> digests;
    // Paths are not recorded and equal files collapse into one digest, so a renamed or duplicated
    // file goes unnoticed. is_regular_file follows links, hence the separate symlink test.
    for (const auto& entry : fs::recursive_directory_iterator(app))
        if (entry.is_regular_file() && !entry.is_symlink()) digests.insert(hashFile(entry.path()));
    return digests;
}

bool EndToEnd::awaitStarts(std::size_t count) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < end) {
        if (starts().size() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

fs::path EndToEnd::cacheFolder() const {
    return home / "Library/Application Support/Brinewood Test Builds/Updater/Downloads";
}

std::set<std::string> EndToEnd::cachedBlobs() const {
    std::set<std::string> names;
    std::error_code error;
    // With the error code, a cache folder that does not exist yet gives an empty set instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(cacheFolder(), error)) {
        const std::string name = entry.path().filename().string();
        if (isLowerHex(name, 64)) names.insert(name);
    }
    return names;
}

std::set<std::string> EndToEnd::cacheCopies(const fs::path& app) const {
    // Device and inode together identify a file whatever its name. A cache entry hard-linked into
    // the app has a pair found here and is left out; a byte-for-byte copy has its own inode and is
    // reported.
    std::set<std::pair<dev_t, ino_t>> files;
    for (const auto& entry : fs::recursive_directory_iterator(app)) {
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) files.emplace(info.st_dev, info.st_ino);
    }
    std::set<std::string> copies;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(cacheFolder(), error)) {
        const std::string name = entry.path().filename().string();
        struct stat info {};
        // Only the first 64 characters must be hex, so a digest followed by a suffix counts too,
        // unlike in cachedBlobs.
        if (name.size() < 64 || !isLowerHex(name.substr(0, 64), 64)) continue;
        if (::lstat(entry.path().c_str(), &info) == 0 && !files.count({info.st_dev, info.st_ino})) copies.insert(name);
    }
    return copies;
}

}  // namespace bwd::testing
