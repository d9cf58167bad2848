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
};

struct UpdateOutcome {
    enum class Result { UpToDate, Declined, Switched, Installed };
    Result result = Result::UpToDate;
    ReleaseIdentity release;          // what root holds now
    std::uint64_t downloadBytes = 0;  // what the question announced, as it travels
    std::size_t filesKept = 0;        // files of the release taken from the installed game
    std::size_t files = 0;            // files of the release
    KeptFiles kept;                   // the player's entries moved aside before the switch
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

}  // namespace bwd
