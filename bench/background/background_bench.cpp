// What preparing the next release while the game runs costs the game, and what it
// saves the player, in one run against the local update service:
//  game:   a CPU-bound stand-in game (one thread hashing a buffer, as a game's main
//          loop keeps one core busy) counts its work per second while the session's
//          background update downloads and stages a release until it is ready,
//          against the same game alone just before and just after (their mean).
//          Goal: at least 0.85x on 2 cores.
//  switch: the time from "Update" to the game's start when that release is ready
//          (the update sequence with its ready check and switch, then the game's
//          start and end), against the full update of the same release in the same
//          run (empty download cache, then the same start). Goal: at most 2 s.
// The releases are published by bench/background/run, which starts the service.
//   background_bench SCRATCH INSTALLED_APP SERVICE_URL

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/background_update.hpp"
#include "app/update_sequence.hpp"
#include "core/installation.hpp"
#include "core/locations.hpp"
#include "core/lock.hpp"
#include "core/process.hpp"
#include "engine/ready_stage.hpp"
#include "engine/recover.hpp"
#include "fs/hash.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The stand-in game in a process of its own (as the real game is): it hashes 64 KiB
// blocks until its stop pipe closes, then reports its blocks per second.
class StandInGame {
public:
    StandInGame() {
        int stop[2], report[2];
        if (::pipe2(stop, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) std::exit(1);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(stop[1]);
            ::close(report[0]);
            const std::string block(65536, 'g');
            std::string digest;
            std::uint64_t blocks = 0;
            const auto start = Clock::now();
            for (;;) {
                for (int i = 0; i < 16; ++i, ++blocks) digest = bwd::sha256Hex(block + digest.substr(0, 1));
                pollfd check{stop[0], POLLIN, 0};
                if (::poll(&check, 1, 0) != 0) break;
            }
            const double rate = blocks / since(start);
            if (::write(report[1], &rate, sizeof rate) != sizeof rate) ::_exit(1);
            ::_exit(0);
        }
        ::close(stop[0]);
        ::close(report[1]);
        stop_ = stop[1];
        report_ = report[0];
    }
    double stop() {
        ::close(stop_);
        double rate = 0;
        if (::read(report_, &rate, sizeof rate) != sizeof rate) std::exit(1);
        ::close(report_);
        ::waitpid(pid_, nullptr, 0);
        return rate;
    }

private:
    pid_t pid_ = -1;
    int stop_ = -1;
    int report_ = -1;
};

double aloneFor(double seconds) {
    StandInGame game;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return game.stop();
}

// From "Update" to the started game's end, as a session that updates and plays.
double updateAndPlay(const fs::path& root, const fs::path& cache, const std::string& url, bool& wasReady) {
    const fs::path state = bwd::stateDirectory(root);
    const auto start = Clock::now();
    const bwd::Lock lock(state / "update.lock");
    bwd::recover(root, state);
    bwd::UpdateHooks hooks;
    hooks.confirmReady = [](const std::string&) { return true; };
    const bwd::UpdateOutcome outcome =
        bwd::updateInstallation(root, state, bwd::readReleaseIdentity(root), bwd::UpdateService{url, cache}, hooks);
    if (outcome.result != bwd::UpdateOutcome::Result::Switched) {
        std::fprintf(stderr, "the update did not switch\n");
        std::exit(1);
    }
    wasReady = outcome.ready;
    bwd::process(root / bwd::launcher, {"--skip-update"}, /*wait=*/true);
    return since(start);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: background_bench SCRATCH INSTALLED_APP SERVICE_URL\n");
        return 2;
    }
    const fs::path scratch = argv[1], installed = argv[2];
    const std::string url = argv[3];
    const fs::path prepared = scratch / "prepared/Brinewood Remastered.app";
    const fs::path full = scratch / "full/Brinewood Remastered.app";
    for (const fs::path& root : {prepared, full}) {
        fs::create_directories(root.parent_path());
        fs::copy(installed, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    ::sync();

    // The game alone, then beside the background update until its release is ready,
    // then alone again.
    const double aloneBefore = aloneFor(5);
    const fs::path state = bwd::stateDirectory(prepared);
    fs::create_directories(state);
    double withUpdate = 0;
    double preparing = 0;
    {
        const bwd::Lock lock(state / "update.lock");
        bwd::recover(prepared, state);
        StandInGame game;
        const auto start = Clock::now();
        {
            bwd::BackgroundUpdate background(prepared, state, bwd::readReleaseIdentity(prepared),
                                             bwd::UpdateService{url, scratch / "prepared-cache"});
            while (!bwd::readyRelease(prepared, state)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        preparing = since(start);
        withUpdate = game.stop();
    }
    const double aloneAfter = aloneFor(5);
    const double alone = (aloneBefore + aloneAfter) / 2;
    std::printf("game work rate: %.0f blocks/s beside the background update (%.1f s to ready), %.0f alone "
                "(%.0f before, %.0f after): %.2fx (goal >= 0.85x)\n",
                withUpdate, preparing, alone, aloneBefore, aloneAfter, withUpdate / alone);

    ::sync();
    bool wasReady = false;
    const double ready = updateAndPlay(prepared, scratch / "prepared-cache", url, wasReady);
    if (!wasReady) {
        std::fprintf(stderr, "the prepared release was not taken as ready\n");
        return 1;
    }
    ::sync();
    const double whole = updateAndPlay(full, scratch / "full-cache", url, wasReady);
    std::printf("Update to the game's start: %.2f s with the release ready (goal <= 2 s), %.2f s for the full update: "
                "%.3fx\n",
                ready, whole, ready / whole);
    return 0;
}
