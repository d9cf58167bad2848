// The install driver with a real (headless) launcher window: the refusals that need
// no network, and whole installations through the local update service, from the
// catalog's installer when nothing is published and from a published release.

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <bwd/settings.hpp>
#include <thread>

#include "app/install_game.hpp"
#include "core/locations.hpp"
#include "core/size_text.hpp"
#include "core/lock.hpp"
#include "install/catalog.hpp"
#include "net/download_cache.hpp"
#include "install_fixture.hpp"
#include "release/release_fixture.hpp"
#include "support/app_identity.hpp"
#include "support/errors.hpp"
#include "support/mount.hpp"
#include "ui/window_fixture.hpp"
#include "support/needs_root.hpp"

namespace bwd::testing {
namespace {

namespace fs = std::filesystem;

// Answers the next question the window asks, from another thread: the window's
// other loops (the progress display) would take the keys as their own.
class Answer {
public:
    // Polls from its own thread until a dialog is open, sends the keys for one answer and ends. A
    // second question therefore needs a second Answer.
    Answer(WindowUnderTest& ui, bool accept) : thread_([this, &ui, accept] {
        while (!stop_) {
            // The window's mode is a plain field that the test's thread changes meanwhile, so it
            // is read through an atomic reference.
            if (std::atomic_ref<UI::Mode>(ui.mode).load() == UI::Mode::Dialog) {
                push(accept ? std::vector<SDL_Event>{keyDown(SDLK_LEFT), keyDown(SDLK_RETURN)}
                            : std::vector<SDL_Event>{keyDown(SDLK_ESCAPE)});
                return;
            }
            std::this_thread::yield();
        }
    }) {}
    // The flag must be set before the join: when no question is asked the loop has no other way
    // out, and the join would wait forever.
    ~Answer() {
        stop_ = true;
        thread_.join();
    }

private:
    // Declared before thread_ so that it is initialised before the thread starts reading it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Only names the paths. Neither folder is created here, so each test decides what the driver finds
// at the target.
class InstallGameTest : public WindowTest {
protected:
    fs::path games = temp / "Games";
    fs::path target = games / "Brinewood Remastered.app";
};

TEST_F(InstallGameTest, RecognisesThisInstallationAndRefusesOthersWithoutAsking) {
    SKIP_UNLESS_ROOT("needs root to mount a tmpfs");
    auto ui = open();
    const fs::path game = sealedGame(target, "2.0.0-alpha");
    const auto revision = revisionOf(game);
    fs::create_directories(stateDirectory(target));
    // The recorded revision equals that of the app in place, which is what makes the driver accept
    // the installation as its own.
    writeFile(stateDirectory(target) / "installed.json", nlohmann::json{{"revision", revision}, {"sequence", 0}}.dump());
    {
        Answer decline(*ui, false);  // a question would make the call return false
        EXPECT_TRUE(installGame(target, *ui, false));
    }

    // A well-formed revision that is not the app's, so the refusal comes from the mismatch and not
    // from a malformed record.
    writeFile(stateDirectory(target) / "installed.json",
              nlohmann::json{{"revision", std::string(40, 'b')}, {"sequence", 0}}.dump());
    EXPECT_EQ(errorOf([&] { installGame(target, *ui, false); }), "The destination contains a different installation.");

    fs::create_directories(games / "Empty.app");
    EXPECT_EQ(errorOf([&] { installGame(games / "Empty.app", *ui, false); }),
              "That game folder already exists. Open its remaster launcher, or choose another installation folder.");
    // Only the start of the message is compared, as position 0 of the find: with replacement
    // allowed the rest of the sentence is left open.
    EXPECT_EQ(errorOf([&] { installGame(games / "Empty.app", *ui, true); }).find("That game folder already exists"), 0u)
        << "a folder that is not a downloaded launcher cannot be replaced";

    // The state folder is a link here, and the driver must refuse it instead of keeping its state
    // wherever the link leads.
    fs::create_directory_symlink(temp / "elsewhere", stateDirectory(games / "Linked.app"));
    EXPECT_EQ(errorOf([&] { installGame(games / "Linked.app", *ui, false); }), "Unsafe installation state folder.");

    // A local of the test, so it is destroyed before the fixture's temporary folder that holds the
    // mount point.
    ReadOnlyMount readOnly(temp / "ReadOnly");
    EXPECT_EQ(errorOf([&] { installGame(temp / "ReadOnly/Game.app", *ui, false); }), writableLocationHelp(true));
}

TEST_F(InstallGameTest, RefusesWhileAnotherUpdaterHoldsTheTarget) {
    auto ui = open();
    // The lock file lives in the state folder, which must exist before the lock can be taken.
    fs::create_directories(stateDirectory(target));
    // Held by this same process, so the lock has to exclude a second holder within one process
    // too.
    const Lock held(stateDirectory(target) / "update.lock");
    EXPECT_EQ(errorOf([&] { installGame(target, *ui, false); }), "The game or updater is already running.");
}

// Tests that use the service's own channel (its root), one at a time.
class ServiceInstallTest : public InstallGameTest {
protected:
    fs::path tree = fs::path(BWD_SERVICE_DIR) / "www";
    // A release counts as published while this file exists. The tests assert that it is absent
    // before they start, and the one that publishes removes it again.
    fs::path channel = tree / "updates/macos/latest.json";
};

// Only a channel that is not published sends the driver to the catalog's installer:
// a service that fails (503) ends the attempt with the server's sentence, before
// any question or download.
TEST_F(ServiceInstallTest, AnUnavailableServiceIsReportedWithoutFallingBackToTheCatalog) {
    ASSERT_FALSE(fs::exists(channel)) << "another test left a release published";
    const fs::path marker = tree / "updates/macos/unavailable";
    writeFile(marker, "");
    // Removes the marker however the test ends; left behind, it would make the service fail for
    // the tests that follow.
    struct Available {
        fs::path marker;
        ~Available() { fs::remove(marker); }
    } available{marker};
    fs::create_directories(games);
    auto ui = open();
    EXPECT_EQ(errorOf([&] { installGame(target, *ui, false); }),
              "The update server is unavailable. Your installed game is ready to play.");
    EXPECT_EQ(ui->message.find("Install version"), std::string::npos) << "no question was asked: " << ui->message;
    EXPECT_FALSE(fs::exists(target));
    const auto release = bootstrapRelease();
    // The cached installer is named after the digest in the catalog, so its absence shows that the
    // fallback download did not leave an image.
    EXPECT_FALSE(fs::exists(downloadCacheDirectory() / (release.at("sha256").get<std::string>() + ".installer")));
}

TEST_F(ServiceInstallTest, InstallsTheCatalogsInstallerWhenNoReleaseIsPublished) {
    ASSERT_FALSE(fs::exists(channel)) << "another test left a release published";
    fs::create_directories(games);
    auto ui = open();
    const auto release = bootstrapRelease();
    {
        // The braces end this Answer before the next one starts; two alive at once could both
        // reply to the same dialog.
        Answer back(*ui, false);
        EXPECT_FALSE(installGame(target, *ui, false));
    }
    EXPECT_EQ(ui->message, "Install version 2.0.0-alpha?\n\nNo update release is published for this platform yet.\n"
                           "This verified full installer is available.\n\nGame package: " +
                               sizeText(release.at("bytes").get<std::uint64_t>()) +
                               " (cached downloads reused)\n\nLocation: " + target.string());
    EXPECT_FALSE(fs::exists(target));
    // Declining creates no game, but the state folder and its lock file were already made before
    // the question.
    EXPECT_TRUE(fs::exists(stateDirectory(target) / "update.lock")) << "going back keeps the state folder";
    {
        Answer install(*ui, true);
        EXPECT_TRUE(installGame(target, *ui, false));
    }
    EXPECT_EQ(ui->installedVersion, "2.0.0-alpha");
    const auto identity = nlohmann::json::parse(read(target / releasePath));
    // The installed app must be the very build the catalog names, not just one with the same
    // version text.
    EXPECT_EQ(identity.at("revision"), release.at("revision"));
    EXPECT_FALSE(fs::exists(downloadCacheDirectory() / (release.at("sha256").get<std::string>() + ".installer")))
        << "the installer image, a second copy of the game, stays in the download cache";
    {
        // Would decline any question, so a true result means that none was asked.
        Answer decline(*ui, false);
        EXPECT_TRUE(installGame(target, *ui, false)) << "a second run recognises the installation";
    }
}

TEST_F(ServiceInstallTest, InstallsThePublishedReleaseFileByFile) {
    ASSERT_FALSE(fs::exists(channel)) << "another test left a release published";
    const fs::path app = temp / "release" / "Brinewood Remastered.app";
    makeSampleGame(app, {"--version", "3.1", "--files", "6", "--file-size", "100000"});
    const auto published = publishTool({"publish", app.string(), "--to", tree.string()});
    ASSERT_EQ(published.code, 0) << published.output;
    // Removing the channel file alone takes the release back; the rest of what was published stays
    // in the tree.
    struct Unpublish {
        fs::path channel;
        ~Unpublish() { fs::remove(channel); }
    } unpublish{channel};

    fs::create_directories(games);
    auto ui = open();
    {
        Answer back(*ui, false);
        EXPECT_FALSE(installGame(target, *ui, false));
    }
    // The sample game's size, in the one size format: a figure and its unit.
    const std::regex offer("Install version 3\\.1\\?\n\nFull game: [0-9.]+ (bytes|KiB|MiB) \\(cached downloads "
                           "reused\\)\n\nLocation: .*\n\nThe latest available release will be installed, ready to "
                           "play\\.");
    EXPECT_TRUE(std::regex_match(ui->message, offer)) << ui->message;
    // The pattern accepts any location, because a path put into it would have its dots read as
    // wildcards. The exact path is checked here as plain text.
    EXPECT_NE(ui->message.find("Location: " + target.string() + "\n"), std::string::npos) << ui->message;
    {
        Answer install(*ui, true);
        EXPECT_TRUE(installGame(target, *ui, false));
    }
    EXPECT_EQ(ui->installedVersion, "3.1");
    // Compares paths, modes, link targets, sizes and digests, so a missing, extra or altered entry
    // fails the test.
    EXPECT_EQ(listing(target), listing(app));
}

}  // namespace
}  // namespace bwd::testing
