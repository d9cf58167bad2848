#pragma once

// The next release, prepared while the game runs: the session that started the game
// holds the installation's locks until it ends, and meanwhile this downloads and
// stages the release the channel names, at background priority and within a share
// of the link, and keeps the stage ready for the next start (app/update_sequence's
// `prepareInstallation`). Whatever fails here goes to standard error only: nothing
// may appear in front of the game.

#include <condition_variable>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/update_sequence.hpp"
#include "core/installation.hpp"

namespace bwd {

// How often a session whose game runs asks the channel again once the release it
// named is ready or the game is current.
inline constexpr std::chrono::minutes channelRecheck{5};

class BackgroundUpdate {
public:
    // Starts at once with a check of the channel. The caller holds the installation's
    // update lock until this is destroyed.
    BackgroundUpdate(std::filesystem::path root, std::filesystem::path stateFolder, ReleaseIdentity installed,
                     UpdateService service);
    // Stops the work at its next progress report or byte count, and waits for it: a
    // complete stage stays ready, a partial one is left for the next start's cleanup.
    ~BackgroundUpdate();
    BackgroundUpdate(const BackgroundUpdate&) = delete;
    BackgroundUpdate& operator=(const BackgroundUpdate&) = delete;

private:
    void run();
    // Throws the cancellation once the owner stops the work.
    void stopPoint() const;
    // Waits up to `span`; false when the work was stopped meanwhile.
    bool waitFor(std::chrono::nanoseconds span);
    UpdateHooks hooks();

    std::filesystem::path root_;
    std::filesystem::path stateFolder_;
    ReleaseIdentity installed_;
    UpdateService service_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace bwd
