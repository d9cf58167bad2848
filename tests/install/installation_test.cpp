// Full installations from the installer image (downloaded over HTTPS from a
// scriptable server) and from a release manifest.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "core/installation.hpp"
#include "core/locations.hpp"
#include "core/lock.hpp"
#include "install/image_writer.hpp"
#include "install/installation.hpp"
#include "install_fixture.hpp"
#include "release/release_fixture.hpp"
#include "support/errors.hpp"
#include "support/https_server.hpp"
#include "support/mount.hpp"
#include "support/needs_root.hpp"

namespace bwd::testing {
namespace {

namespace fs = std::filesystem;

// Progress callbacks in these tests throw this text to cancel, and the tests expect to get exactly
// it back, so the installer must let the exception out without rewording or wrapping it.
const std::string cancelled = "Update cancelled. Your current game is ready to play.";

// Gives each test its own sealed game, an image of it, the matching release record and a server
// for the image. Tests swap the server's handler to send stalled or altered bytes; the release
// record stays as the constructor made it.
class InstallFromArchiveTest : public InstallTest {
protected:
    // The order matters: the image is written from the finished app, and the release is computed
    // from both. An app changed after this point would no longer match the image or the record.
    InstallFromArchiveTest() {
        sealedGame(app, "2.0.0-alpha", {"--files", "4", "--file-size", "300000"});
        writeInstallerImage(app, installerRoot, temp / "download.dmg");
        imageBytes = readFile(temp / "download.dmg");
        release = releaseOf(app, temp / "download.dmg");
    }

    // Installs at target from the server, with the download cache in `cache`.
    void install(const fs::path& target, const TextProgress& progress = {}, const fs::path& cacheFolder = {},
                 bool replaceBootstrap = false) {
        // The install driver makes the state folder before it takes its lock there.
        std::error_code ignored;
        // A failure here is dropped on purpose: on a read-only disk the folder cannot be made, and
        // the test for that case wants the message installFromArchive gives, not a filesystem
        // error from this helper.
        fs::create_directories(stateDirectory(target), ignored);
        installFromArchive(target, stateDirectory(target), release, server.url() + "/download.dmg", progress,
                           cacheFolder, replaceBootstrap);
    }

    // Counts GET requests alone, so other methods do not disturb the numbers. A resumed download
    // is a GET as well and counts as one more.
    std::size_t downloads() const {
        std::size_t n = 0;
        for (const auto& request : server.requests()) n += request.method == "GET";
        return n;
    }

    fs::path app = temp / "source" / installerRoot;
    std::string imageBytes;
    nlohmann::json release;
    fs::path cache = temp / "Downloads";
    fs::path games = temp / "Games";
    // The handler reads imageBytes at each request, not at construction, so it serves what the
    // constructor body loads later. As the last member, the server is destroyed before the bytes
    // its handler reads.
    HttpsServer server{[this](const HttpRequest& request) { return fileReply(request, imageBytes); }};
};

// Two targets share one cache folder. The first run leaves the image there under its SHA-256 name,
// and the second must find it by that name, so the GET count stays at 1.
TEST_F(InstallFromArchiveTest, InstallsAndLaterReusesTheCachedInstallerWithoutDownloading) {
    const fs::path target = games / "First.app";
    fs::create_directories(games);
    std::vector<std::string> statuses;
    install(target, [&](const std::string& s) { statuses.push_back(s); }, cache);

    EXPECT_EQ(listing(target), listing(app));
    const auto record = nlohmann::json::parse(read(stateDirectory(target) / "installed.json"));
    EXPECT_EQ(record.at("revision"), release.at("revision"));
    EXPECT_EQ(record.at("sequence"), 0);
    EXPECT_TRUE(fs::exists(cache / (release.at("sha256").get<std::string>() + ".installer")));
    EXPECT_EQ(downloads(), 1u);
    for (const char* step : {"Opening game installer...", "Verifying installation...", "Finishing installation..."})
        EXPECT_NE(std::find(statuses.begin(), statuses.end(), step), statuses.end()) << step;

    // Without this the "Downloading" statuses of the first run would fail the check at the end.
    statuses.clear();
    install(games / "Second.app", [&](const std::string& s) { statuses.push_back(s); }, cache);
    EXPECT_EQ(listing(games / "Second.app"), listing(app));
    EXPECT_EQ(downloads(), 1u) << "the cached installer is downloaded again";
    // rfind with position 0 can match only at the start of the text, so this is a prefix test.
    for (const auto& s : statuses) EXPECT_EQ(s.rfind("Downloading", 0), std::string::npos) << s;
}

// Covers the two states a cache can be in after trouble: a whole file with wrong bytes, which
// costs one full download, and a partial file, which is continued from its end.
TEST_F(InstallFromArchiveTest, ReplacesACorruptCachedInstallerAndResumesAnInterruptedOne) {
    fs::create_directories(games);
    const fs::path file = cache / (release.at("sha256").get<std::string>() + ".installer");
    // The junk has exactly the size of the image, so a size check alone would accept it; the
    // digest has to tell them apart.
    writeFile(file, std::string(imageBytes.size(), 'x'));
    install(games / "A.app", {}, cache);
    EXPECT_EQ(downloads(), 1u);
    EXPECT_EQ(readFile(file), imageBytes);

    // Cancelled half-way through the download: the next try asks for the rest only.
    fs::remove(file);
    // Keeps the partial file's size at the moment of cancelling. The later ASSERT on it proves
    // that bytes were on disk, since otherwise a resumed download could not be told from a fresh
    // one.
    std::uint64_t seen = 0;
    // Throws only once a "Downloading" status arrives and the partial file has bytes. The casts
    // make a temporary path for += to change; applied to file itself, the suffix would pile up
    // with each call.
    const auto cancelHalfWay = [&](const std::string& s) {
        if (s.rfind("Downloading", 0) == 0 && fs::exists(fs::path(file) += ".part") &&
            (seen = fs::file_size(fs::path(file) += ".part")) > 0)
            throw std::runtime_error(cancelled);
    };
    // A request without a range stalls after half the image, so the download cannot finish before
    // the callback cancels it. The resumed request carries a range and is served without a stall.
    server.setHandler([&](const HttpRequest& request) {
        HttpReply reply = fileReply(request, imageBytes);
        if (!request.rangeStart) reply.stallAfter = imageBytes.size() / 2;
        return reply;
    });
    EXPECT_EQ(errorOf([&] { install(games / "B.app", cancelHalfWay, cache); }), cancelled);
    EXPECT_FALSE(fs::exists(games / "B.app"));
    ASSERT_GT(seen, 0u);
    install(games / "B.app", {}, cache);
    const auto requests = server.requests();
    // The last request belongs to the second try. This must be an ASSERT, because the next line
    // dereferences the optional.
    ASSERT_TRUE(requests.back().rangeStart.has_value());
    EXPECT_GT(*requests.back().rangeStart, 0u);
    EXPECT_EQ(listing(games / "B.app"), listing(app));
}

// The rounds run one after another on the same target, state folder and cache, so each also starts
// from what the previous cancellation left. Four cancelled runs and the final one share a single
// download, which shows that cancelling keeps the finished installer.
TEST_F(InstallFromArchiveTest, CancellingAtAnyStepLeavesNoInstallationAndTheNextTryFinishes) {
    fs::create_directories(games);
    const fs::path target = games / "Game.app";
    for (const std::string step :
         {"Opening game installer...", "Preparing Engine", "Verifying installation...", "Finishing installation..."}) {
        // The callback compares whole texts. If a step were not reported under this exact name,
        // the installation would finish and errorOf would not return the cancel message, so a
        // renamed status fails here.
        const std::string message = errorOf([&] {
            install(target, [&](const std::string& s) {
                if (s == step) throw std::runtime_error(cancelled);
            }, cache);
        });
        EXPECT_EQ(message, cancelled) << step;
        // symlink_status does not follow links, so even a dangling link left at the target would
        // be noticed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << step;
        EXPECT_FALSE(fs::exists(stateDirectory(target) / "installer-mount")) << step;
    }
    install(target, {}, cache);
    EXPECT_EQ(listing(target), listing(app));
    EXPECT_EQ(downloads(), 1u);
}

// An installer on the server that is not the one the catalog names is not fetched
// again and again: the game's real installer is tens of gigabytes.
TEST_F(InstallFromArchiveTest, AServedInstallerThatIsNotTheCatalogsEndsAsDamagedAfterAtMostTwoDownloads) {
    fs::create_directories(games);
    std::string other = imageBytes;
    // XOR with a nonzero value always changes the byte. The length stays the same, so only the
    // digest can reveal the difference.
    other[other.size() / 2] = static_cast<char>(other[other.size() / 2] ^ 0x5a);
    server.setHandler([&](const HttpRequest& request) { return fileReply(request, other); });

    EXPECT_EQ(errorOf([&] { install(games / "Game.app", {}, cache); }),
              "The update service sent a damaged file. Try again later; your current game is unchanged.");
    // Adds up bytes instead of requests, because a resumed request sends only the rest: one that
    // starts at half the image adds half its size. The limit is two whole images.
    std::uint64_t sent = 0;
    for (const auto& request : server.requests())
        if (request.method == "GET") sent += other.size() - request.rangeStart.value_or(0);
    EXPECT_LE(sent, 2 * other.size());
    EXPECT_FALSE(fs::exists(games / "Game.app"));
    const fs::path file = cache / (release.at("sha256").get<std::string>() + ".installer");
    // Neither the finished nor the partial name may survive, or a later try would start from the
    // damaged bytes.
    EXPECT_FALSE(fs::exists(file)) << "the damaged installer is kept";
    EXPECT_FALSE(fs::exists(fs::path(file) += ".part")) << "the damaged installer is kept";
}

// With an empty cache folder the installer keeps its download in "cache" under the state folder.
// That copy serves this installation alone, so it has to be gone once the game is in place.
TEST_F(InstallFromArchiveTest, KeepsAPrivateInstallerOnlyUntilTheGameIsInstalled) {
    fs::create_directories(games);
    install(games / "Game.app");
    EXPECT_EQ(listing(games / "Game.app"), listing(app));
    EXPECT_FALSE(fs::exists(stateDirectory(games / "Game.app") / "cache" /
                            (release.at("sha256").get<std::string>() + ".installer")));
}

// All five attempts are refused for their target, and the single download count at the end covers
// them all.
TEST_F(InstallFromArchiveTest, RefusesUnusableTargetsBeforeDownloading) {
    SKIP_UNLESS_ROOT("needs root to mount a tmpfs");
    fs::create_directories(games / "Existing.app");
    // The link points at a folder that does not exist. fs::exists would follow it and report
    // nothing there, so the refusal has to look at the link itself.
    fs::create_directory_symlink(temp / "nowhere", games / "Dangling.app");
    const std::string exists =
        "A game already exists here. Open its remaster launcher, or choose another installation folder.";
    struct Case {
        fs::path target;
        bool replaceBootstrap;
        std::string message;
    };
    // Asking to replace a bootstrap does not open other targets: a folder without a bootstrap
    // record and a path with nothing at it get the same refusal.
    const std::vector<Case> cases = {
        {games / "Existing.app", false, exists},
        {games / "Dangling.app", false, exists},
        {games / "Existing.app", true, exists},
        {games / "Missing.app", true, exists},
    };
    for (const Case& c : cases)
        EXPECT_EQ(errorOf([&] { install(c.target, {}, cache, c.replaceBootstrap); }), c.message) << c.target;

    const fs::path locked = temp / "Locked";
    ReadOnlyMount readOnly(locked);
    EXPECT_EQ(errorOf([&] { install(locked / "Game.app", {}, cache); }), writableLocationHelp(true));
    EXPECT_EQ(downloads(), 0u);
}

// A downloaded launcher app: a bootstrap record, no release identity, sealed.
fs::path bootstrapLauncher(const fs::path& app) {
    fs::create_directories(app / "Contents/MacOS");
    writeFile(app / "Contents/MacOS/bwd-updater", "launcher program");
    writeFile(app / "Contents/MacOS/BWDGame", "launcher program");
    writeFile(app / "Contents/Resources/bootstrap.json", R"({"platform":"macos","product":"bwd-remastered","schema":1})");
    writeFile(app / "Contents/Resources/bundle.json", "{}");
    // Sealing comes last, because a file written after it would make the signature invalid.
    reseal(app);
    return app;
}

// The target already exists, which is refused elsewhere; it is accepted here because it is a
// bootstrap and the caller asked to replace it.
TEST_F(InstallFromArchiveTest, TurnsADownloadedLauncherIntoTheGameInPlace) {
    const fs::path launcherApp = bootstrapLauncher(games / "Brinewood Remastered.app");
    ASSERT_TRUE(isBootstrap(launcherApp));
    // Taken before installing, since afterwards the same path holds the game and the launcher's
    // files are found only in the backup.
    const auto before = listing(launcherApp);
    install(launcherApp, {}, cache, /*replaceBootstrap=*/true);
    EXPECT_EQ(listing(launcherApp), listing(app));
    EXPECT_FALSE(isBootstrap(launcherApp));
    const auto record = nlohmann::json::parse(read(stateDirectory(launcherApp) / "installed.json"));
    ASSERT_TRUE(record.contains("backup"));
    // The record stores the backup's path relative to the state folder.
    EXPECT_EQ(listing(stateDirectory(launcherApp) / record.at("backup").get<std::string>()), before)
        << "the launcher app is kept as the backup";
}

TEST_F(InstallFromArchiveTest, StopsBeforeDownloadingWhenTheLauncherRunsFromTheTarget) {
    const fs::path launcherApp = bootstrapLauncher(games / "Brinewood Remastered.app");
    // Puts a real program in place of the placeholder text, so that the process started below has
    // its own executable inside the folder it is told to replace. Resealing follows because the
    // app's contents changed.
    fs::copy_file(BWD_INSTALL_DRIVER, launcherApp / "Contents/MacOS/bwd-updater", fs::copy_options::overwrite_existing);
    reseal(launcherApp);
    const auto result = runProgram({(launcherApp / "Contents/MacOS/bwd-updater").string(), launcherApp.string(),
                                    release.dump(), server.url() + "/download.dmg", cache.string()});
    EXPECT_EQ(result.output, "The installer must run outside the app being installed.\n");
    EXPECT_EQ(result.code, 1);
    // Counts requests of every method, which is stricter than downloads(): the server must not be
    // contacted at all.
    EXPECT_EQ(server.requests().size(), 0u);
    EXPECT_TRUE(isBootstrap(launcherApp));
}

TEST_F(InstallTest, RefusesAManifestNamingAnotherLauncherBeforePlanning) {
    nlohmann::json document = goodManifest();
    document["entrypoint"] = "Contents/MacOS/Other";
    // The file entry is renamed together with the entrypoint, so the manifest agrees with itself
    // and readManifest accepts it. The refusal then has to come from installFromManifest.
    for (auto& entry : document["files"])
        if (entry["path"] == "Contents/MacOS/BWDGame") entry["path"] = "Contents/MacOS/Other";
    const ReleaseManifest manifest = readManifest(document.dump(), platform, architecture);
    const fs::path target = temp / "Game.app";
    std::atomic<int> fetched{0};
    const std::string message = errorOf([&] {
        installFromManifest(target, stateDirectory(target), manifest,
                            [&](const PendingDownload&) { ++fetched; }, {}, {}, false, {});
    });
    EXPECT_EQ(message, "Unexpected game launcher.");
    // No state folder means the refusal came before anything was written beside the target.
    EXPECT_FALSE(fs::exists(stateDirectory(target)));
    EXPECT_EQ(fetched, 0);
}

}  // namespace
}  // namespace bwd::testing
