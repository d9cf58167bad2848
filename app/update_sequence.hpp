#pragma once

// One update, from the channel to the switch: the steps the window's session takes
// on every attempt, and the only ones. Programs that update without a window (the
// headless client of the benchmarks and object-store tests) call this same
// function, so that a step added here (a check, a carry-over) reaches every way the
// game is updated.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/installation.hpp"
#include "engine/contents.hpp"
#include "engine/kept_files.hpp"
#include "fs/hash.hpp"

namespace bwd {

// Where the contents come from: the update service and the download cache.
struct UpdateService {
    std::string url;
    std::filesystem::path cache;
};

// What the caller adds to the sequence. Every member may be empty.
struct UpdateHooks {
    TextProgress progress;
    // Hears the verified channel and whether it names a release other than the
    // installed one, before anything else happens.
    std::function<void(const nlohmann::json& channel, bool differs)> channelChecked;
    // Asked before anything is downloaded, with the release's version and the bytes
    // the update downloads; false ends the update with nothing done.
    std::function<bool(const std::string& version, std::uint64_t downloadBytes)> confirm;
    // Runs between the verified stage and the switch, with the installed and the new
    // revision (the window's session carries saves and settings over here).
    std::function<void(const std::string& from, const std::string& to)> beforeSwitch;
    // Asked instead of `confirm` when the release waits ready beside the game
    // (prepared while the game ran): nothing is downloaded. False ends the update
    // with nothing done and the ready release kept.
    std::function<bool(const std::string& version)> confirmReady;
    // How the contents travel; empty: from the service, at full speed.
    ObtainBlob obtainBlob;
    ObtainPending obtainPending;
};

struct UpdateOutcome {
    enum class Result { UpToDate, Declined, Switched, Installed };
    Result result = Result::UpToDate;
    ReleaseIdentity release;          // what root holds now
    std::uint64_t downloadBytes = 0;  // what the question announced, as it travels
    std::size_t filesKept = 0;        // files of the release taken from the installed game
    std::size_t files = 0;            // files of the release
    KeptFiles kept;                   // the player's entries moved aside before the switch
    bool ready = false;               // the switch took a release prepared while the game ran
};

// Brings the game at root to the release the channel names. `installed` is the
// release identity at root, or nothing when root does not exist yet: then the
// release is installed there as the install driver does. The caller holds the
// installation's locks and has run recovery. Checks the channel, fetches and
// validates the manifest, checks this system's version against it, plans, asks,
// stages, checks the stage's seal and identity, keeps the player's entries aside,
// switches and trims the cache.
UpdateOutcome updateInstallation(const std::filesystem::path& root, const std::filesystem::path& stateFolder,
                                 const std::optional<ReleaseIdentity>& installed, const UpdateService& service,
                                 const UpdateHooks& hooks);

// The same steps up to the verified stage, for the release the channel names beside
// the installed game at root, and that stage kept ready (engine/ready_stage.hpp)
// instead of switched in: the next `updateInstallation` offers it and switches it
// in without a download. Asks nothing (`confirm` and `beforeSwitch` are not called).
// True when a ready release of the channel's release waits now, prepared by this
// call or an earlier one; false when the installed release is the channel's.
bool prepareInstallation(const std::filesystem::path& root, const std::filesystem::path& stateFolder,
                         const ReleaseIdentity& installed, const UpdateService& service, const UpdateHooks& hooks);

}  // namespace bwd
