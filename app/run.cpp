// The update session. Everything here runs on the main thread, which owns the
// window; downloads report through the progress callable, whose display throws the
// cancellation sentence after Escape and so unwinds any running step to the attempt.

#include "app/run.hpp"

#include <bwd/settings.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>

#include "app/background_update.hpp"
#include "app/check_files.hpp"
#include "app/failure_view.hpp"
#include "app/start_game.hpp"
#include "app/update_sequence.hpp"
#include "core/failure.hpp"
#include "core/installation.hpp"
#include "core/installation_access.hpp"
#include "core/locations.hpp"
#include "core/size_text.hpp"
#include "core/lock.hpp"
#include "engine/activate.hpp"
#include "engine/check_installed_release.hpp"
#include "engine/journal.hpp"
#include "engine/leftovers.hpp"
#include "engine/plan.hpp"
#include "engine/recover.hpp"
#include "engine/payloads.hpp"
#include "engine/stage.hpp"
#include "engine/verify_platform.hpp"
#include "fs/hash.hpp"
#include "fs/paths.hpp"
#include "net/download.hpp"
#include "net/download_cache.hpp"
#include "net/transfer.hpp"
#include "release/channel.hpp"
#include "release/manifest.hpp"
#include "saves/migrate.hpp"
#include "saves/seed.hpp"
#include "ui/ui.hpp"

namespace bwd {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* gameGone = "The installed game is no longer there. Reopen the launcher.";
constexpr const char* restoreTitle = "Restore the previous version";


enum class QuickCheck { UpToDate = 0, Different = 1, Unpublished = 2, Failed = 3 };

// What one session holds, in the order it is taken; members are released in
// reverse: the window, the game lock, then the update and installation locks.
class Session {
public:
    Session(const fs::path& root)
        : root_(root),
          stateFolder_(stateDirectory(root)),
          access_(std::in_place, root, userUpdaterDirectory(), recoverInstallation) {
        // The identity first: a folder that is no release build is the wrong choice,
        // whatever else it lacks.
        // A game without its executable is still this release: the session offers
        // the check that repairs it.
        if (isLink(root_) || !hasReleaseIdentity(root_))
            throw std::runtime_error("Select a release installation of Brinewood.");
        installed_ = readReleaseIdentity(root_);
        gameLock_ = std::make_unique<GameLock>(installed_.revision);
    }

    int normal(bool automatic, std::string mode);
    int rollback();

private:
    static void recoverInstallation(const fs::path& root, const fs::path& stateFolder) { recover(root, stateFolder); }
    // The game is still where the session found it (moving it takes its release
    // identity away), whether or not all its files are there.
    bool gameStillHere() const { return !isLink(root_) && hasReleaseIdentity(root_); }
    bool executableMissing() const { return !isRegular(root_ / launcher); }

    void progress(const std::string& text) {
        if (window_) window_->progress(text);
    }
    // Once the game is known to be up to date, the update button checks its files,
    // and the status says so in words for every input device.
    void showUpToDate() {
        window_->statusLine = "Your game is up to date";
        window_->statusDetail = "Update the Game checks its files";
    }
    // The game's executable is gone: until a repair puts it back, the way on is the
    // check of the game files.
    void showFilesMissing() {
        window_->statusLine = "Some game files are missing";
        window_->statusDetail = "Update the Game repairs them";
    }
    // A read-only location stays read-only whatever a check found: its warning is
    // what the player must know before choosing Update the Game, so no later status
    // replaces it (the update badge still tells of an available update).
    void keepReadOnlyWarning() {
        if (access_->canUpdate()) return;
        window_->statusLine = "Updates need a writable folder";
        window_->statusDetail = "Your installed game is ready to play.";
    }
    QuickCheck quickCheck(const std::string& revision);
    // One update attempt; the session's result when it started the game.
    std::optional<int> attempt();
    // A check of the game's files against its release, with a repair if the player
    // wants one.
    void checkFiles();
    // What the window shows after a failed attempt or check.
    void showFailure(const std::exception& error);
    // The release that a rollback switches back in: the backup the installed record
    // names, checked as the rollback command checks it (its failures are that
    // command's messages).
    struct Previous {
        fs::path backup;
        std::string version;
        // The installed record's sequence and the backup's revision.
        json record;
    };
    Previous previousRelease();
    // Asks, then switches the previous release back in and says so; false when the
    // player cancelled, and then nothing changed.
    bool restore(const Previous& previous);
    // Steps 1 to 14 of an attempt; true when a new release was switched in.
    bool attemptSteps();
    void refresh();
    int play();
    // Releases the game lock and runs the game; the installation and update locks go
    // as soon as the game has ended: the session has nothing left to do with them.
    int startTheGame() {
        gameLock_.reset();
        std::unique_ptr<BackgroundUpdate> background = prepareWhilePlaying();
        return startGame(root_, std::move(window_), [this, &background] {
            background.reset();
            access_.reset();
        });
    }
    // The next release is prepared while the game runs, where the game can be updated
    // (a read-only location keeps its warning, and nothing more is said).
    std::unique_ptr<BackgroundUpdate> prepareWhilePlaying() {
        // "--play" alone promises a start without a single connection to the service.
        if (offlinePlay_ || !access_->canUpdate()) return nullptr;
        try {
            return std::make_unique<BackgroundUpdate>(
                root_, stateFolder_, installed_,
                UpdateService{std::string(settings::serviceUrl), downloadCacheDirectory()});
        } catch (const std::exception& error) {
            std::fprintf(stderr, "The next version is not prepared while the game runs: %s\n", error.what());
            return nullptr;
        }
    }

    fs::path root_;
    fs::path stateFolder_;
    // Empty once the game this session started has ended (`gameEnded`).
    std::optional<InstallationAccess> access_;
    ReleaseIdentity installed_;
    std::unique_ptr<GameLock> gameLock_;
    std::unique_ptr<UI> window_;
    // The latest check found the installed release current.
    bool upToDate_ = false;
    // The player asked to play without any check ("--play" without "--auto").
    bool offlinePlay_ = false;
};

QuickCheck Session::quickCheck(const std::string& revision) {
    const fs::path state = stateFolder_;
    std::optional<Failure> outOfDate;
    const int code = checkInstalledRelease(revision, [&] {
        try {
            return checkChannel(state, 2000, TextProgress{});
        } catch (const Failure& failure) {
            if (failure.kind() == FailureKind::OutOfDate) outOfDate = failure;
            throw;
        }
    });
    const auto result = static_cast<QuickCheck>(code);
    UI& ui = *window_;
    if (result == QuickCheck::Different && ui.updateAvailable) {
        ui.statusLine.clear();
        ui.statusDetail.clear();
        return result;
    }
    ui.playAnywayPending = false;
    ui.updateAvailable = result == QuickCheck::Different;
    upToDate_ = result == QuickCheck::UpToDate;
    switch (result) {
    case QuickCheck::UpToDate:
        showUpToDate();
        break;
    case QuickCheck::Different:
        ui.statusLine.clear();
        ui.statusDetail.clear();
        break;
    case QuickCheck::Unpublished:
        ui.statusLine = "No updates available";
        ui.statusDetail = "Update the Game checks again";
        break;
    case QuickCheck::Failed:
        // A stale channel did answer: say so, as the update attempt would.
        if (outOfDate) {
            show(ui, failureView(FailureWindow::UpdateSession, *outOfDate));
            break;
        }
        ui.statusLine = "Could not check for updates";
        ui.statusDetail = "Update the Game tries again";
        break;
    }
    return result;
}

int Session::play() {
    try {
        bwd::seed(homeDirectory(), installed_.revision, false);
    } catch (const std::exception& error) {
        // Saves are the player's; a failed import must not keep the game from starting.
        std::fprintf(stderr, "Saved-game import skipped: %s\n", error.what());
    }
    return startTheGame();
}

bool Session::attemptSteps() {
    UI& ui = *window_;
    ui.statusLine.clear();
    ui.statusDetail.clear();
    access_->prepareUpdate();
    UpdateHooks hooks;
    hooks.progress = TextProgress{[this](const std::string& text) { progress(text); },
                                  [this](const Progress& value) {
                                      if (window_) window_->progress(value);
                                  }};
    hooks.channelChecked = [&](const json&, bool differs) {
        const bool wasAvailable = ui.updateAvailable;
        ui.updateAvailable = differs;
        if (!differs || !wasAvailable) ui.playAnywayPending = false;
        upToDate_ = !differs;
        if (!differs) showUpToDate();
    };
    hooks.confirm = [&](const std::string& version, std::uint64_t downloading) {
        return ui.ask("Update Brinewood Remastered", updateQuestion(version, downloading), "Update", "Back");
    };
    hooks.confirmReady = [&](const std::string& version) {
        return ui.ask("Update Brinewood Remastered", readyQuestion(version), "Update", "Back");
    };
    hooks.beforeSwitch = [&](const std::string& from, const std::string& to) {
        progress("Carrying over saves...");
        during(Activity::CarryingOverSaves, [&] { migrate(homeDirectory(), from, to); });
    };
    const UpdateOutcome outcome = updateInstallation(
        root_, stateFolder_, installed_, UpdateService{std::string(settings::serviceUrl), downloadCacheDirectory()},
        hooks);
    if (outcome.result != UpdateOutcome::Result::Switched) return false;
    if (!outcome.kept.paths.empty()) ui.notice("The update is installed." + keptFilesSentence(outcome.kept));
    ui.installedVersion = outcome.release.version;
    ui.updateAvailable = ui.playAnywayPending = false;
    return true;
}

std::optional<int> Session::attempt() {
    bool switched = false;
    try {
        switched = attemptSteps();
    } catch (const std::exception& error) {
        showFailure(error);
    }
    if (!switched) return std::nullopt;
    // The updated game starts at once only when the channel confirms it is current.
    const ReleaseIdentity now = readReleaseIdentity(root_);
    if (quickCheck(now.revision) != QuickCheck::UpToDate) return std::nullopt;
    installed_ = now;
    return startTheGame();
}

void Session::checkFiles() {
    UI& ui = *window_;
    ui.statusLine.clear();
    ui.statusDetail.clear();
    try {
        bool writable = true;
        try {
            access_->prepareUpdate();
        } catch (const ProtectedLocation&) {
            writable = false;  // a read-only game can still be checked
        }
        const std::optional<std::string> intact = checkGameFiles(ui, root_, stateFolder_, installed_.revision, writable);
        if (upToDate_) showUpToDate();
        if (!intact) return;
        std::optional<Previous> previous;
        try {
            if (writable) previous = previousRelease();
        } catch (const std::exception&) {
            // Without a usable backup there is nothing to offer; the rollback command
            // says why to whoever asks for it.
        }
        if (!previous) {
            ui.notice(*intact);
            return;
        }
        // Intact files after an update that went wrong in another way (a change the
        // player dislikes): the way back is one click from here.
        if (ui.ask(restoreTitle,
                   *intact + "\n\nVersion " + previous->version +
                       ", the one before the latest update, is kept for recovery.",
                   "Restore " + previous->version, "Back") &&
            restore(*previous)) {
            // The channel's release is the newer one again.
            upToDate_ = false;
            ui.updateAvailable = true;
            ui.statusLine.clear();
            ui.statusDetail.clear();
        }
    } catch (const std::exception& error) {
        showFailure(error);
    }
}

void Session::showFailure(const std::exception& error) {
    UI& ui = *window_;
    const FailureKind kind = failureKind(error);
    // A read-only location or an empty channel changed nothing on disk; anything
    // else may have, and the installation goes back to a consistent state before
    // anything is shown. The attempt's stage goes with it: the player's disk
    // does not wait for the next start to get its space back.
    if (kind == FailureKind::NotPublished) ui.updateAvailable = ui.playAnywayPending = false;
    if (kind != FailureKind::ReadOnlyLocation && kind != FailureKind::NotPublished && access_->canUpdate()) {
        recover(root_, stateFolder_);
        removeStages(stateFolder_);
    }
    if (!gameStillHere()) {
        // The game was moved or renamed meanwhile, which is what failed the
        // attempt; the session says so once it is back in its loop.
        std::fprintf(stderr, "%s\n", error.what());
    } else {
        show(*window_, failureView(FailureWindow::UpdateSession, error));
    }
}

void Session::refresh() {
    const ReleaseIdentity now = readReleaseIdentity(root_);
    if (window_) window_->installedVersion = now.version;
    if (now.revision == installed_.revision) {
        installed_.version = now.version;
        return;
    }
    gameLock_.reset();
    gameLock_ = std::make_unique<GameLock>(now.revision);
    installed_ = now;
}

int Session::normal(bool automatic, std::string mode) {
    window_ = std::make_unique<UI>(installed_.version);
    window_->locationText = root_.string();
    window_->validateLocation();
    window_->paintLauncher();
    offlinePlay_ = mode == "play" && !automatic;
    if (automatic && quickCheck(installed_.revision) != QuickCheck::UpToDate && mode == "play") mode.clear();
    // A game that cannot start is checked at once: the check names what is missing
    // and offers the repair, which is the only way on from here.
    if (executableMissing()) mode = "repair";
    for (;;) {
        keepReadOnlyWarning();
        if (executableMissing()) showFilesMissing();
        MenuChoice choice = MenuChoice::Closed;
        // With an update available the update is the repair: it replaces every file
        // that is not intact.
        const bool repairAsked = mode == "repair" || (executableMissing() && !window_->updateAvailable);
        if (mode.empty()) choice = window_->menu();
        else choice = mode == "play" ? MenuChoice::Play : MenuChoice::Update;
        mode.clear();
        // Nothing can start without the executable: Play checks and repairs too.
        if (choice == MenuChoice::Play && executableMissing()) choice = MenuChoice::Update;
        if (choice == MenuChoice::Closed) return 0;
        if (choice == MenuChoice::ReportBugs) {
            window_->reportBugs();
            continue;
        }
        if (choice == MenuChoice::Play) return play();
        if (choice == MenuChoice::Update) {
            if (repairAsked || upToDate_)
                checkFiles();
            else if (const std::optional<int> result = attempt())
                return *result;
            // Everything this session holds is keyed to the game's old place: it
            // cannot go on there, and the launcher finds the game where it is now.
            if (!gameStillHere()) {
                window_->notice(gameGone);
                return 0;
            }
            refresh();
        }
    }
}

Session::Previous Session::previousRelease() {
    const fs::path record = installedRecordFile(stateFolder_);
    std::error_code error;
    if (!fs::exists(fs::symlink_status(record, error)))
        throw std::runtime_error("No previous update is available to restore.");
    const json installedRecord = json::parse(read(record));
    if (!installedRecord.is_object() || !installedRecord.contains("backup"))
        throw std::runtime_error("No previous installation is available to restore.");
    const fs::path backup = stateFolder_ / relative(installedRecord.at("backup").get<std::string>());
    if (backup.parent_path() != stateFolder_ || isLink(backup) || !fs::is_directory(backup, error))
        throw std::runtime_error("The previous installation is unavailable.");
    if (!isRegular(backup / releasePath)) throw std::runtime_error("There is no previous game version to restore yet.");
    const json previous = json::parse(read(backup / releasePath));
    const auto revision = previous.find("revision");
    if (revision == previous.end() || !revision->is_string() ||
        !isLowerHex(revision->get_ref<const std::string&>(), 40))
        throw std::runtime_error("Invalid previous installation.");
    return {backup, previous.at("version").get<std::string>(),
            json{{"sequence", installedRecord.at("sequence")}, {"revision", *revision}}};
}

bool Session::restore(const Previous& previous) {
    const std::string question = "Restore version " + previous.version +
                                 "?\n\nIts original saves will be used. Newer saves remain in their own version folder.";
    if (!window_->ask(restoreTitle, question, "Restore", "Cancel")) return false;
    during(Activity::Switching, [&] {
        verifyPlatform(previous.backup);
        activate(root_, previous.backup, stateFolder_, previous.record, StepProgress{});
    });
    window_->installedVersion = previous.version;
    window_->notice("Previous version restored. Open the game as usual.");
    return true;
}

int Session::rollback() {
    access_->prepareUpdate();
    const Previous previous = previousRelease();
    window_ = std::make_unique<UI>(installed_.version);
    restore(previous);
    window_.reset();
    return 0;
}

}  // namespace

std::string updateQuestion(const std::string& version, std::uint64_t downloadBytes) {
    const std::string rest =
        "\nYour saves and settings will carry over.\n\nThe previous installation is kept for recovery.";
    if (downloadBytes == 0)
        return "Version " + version +
               " is available\n\nNothing to download: everything the update needs is already here." + rest;
    return "Version " + version + " is available\n\nDownload: " + sizeText(downloadBytes) + " of changed files." +
           rest;
}

std::string readyQuestion(const std::string& version) {
    return "Version " + version +
           " is ready\n\nNothing to download: it was prepared while you played.\nYour saves and settings will "
           "carry over.\n\nThe previous installation is kept for recovery.";
}

int run(const fs::path& root, bool automatic, bool rollback, std::string mode) {
    Session session(root);
    if (rollback) return session.rollback();
    return session.normal(automatic, std::move(mode));
}

}  // namespace bwd
