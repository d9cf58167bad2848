#include "app/background_update.hpp"

#include <cstdio>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "core/failure.hpp"
#include "engine/leftovers.hpp"
#include "net/download.hpp"
#include "net/link_share.hpp"
#include "platform/platform.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

// Two downloads at a time: the link's share is what limits them, and each more
// thread would only take the game's CPU for its TLS.
constexpr unsigned backgroundDownloads = 2;

// Longest single sleep of a thread held back by the link's share, so that a stop
// reaches it at once.
constexpr std::chrono::milliseconds longestPause{100};

}  // namespace

BackgroundUpdate::BackgroundUpdate(fs::path root, fs::path stateFolder, ReleaseIdentity installed,
                                   UpdateService service)
    : root_(std::move(root)),
      stateFolder_(std::move(stateFolder)),
      installed_(std::move(installed)),
      service_(std::move(service)),
      thread_([this] { run(); }) {}

BackgroundUpdate::~BackgroundUpdate() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void BackgroundUpdate::stopPoint() const {
    const std::lock_guard lock(mutex_);
    if (stopping_) throw Failure(FailureKind::Cancelled, "The game ended.");
}

bool BackgroundUpdate::waitFor(std::chrono::nanoseconds span) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, span, [this] { return stopping_; });
}

UpdateHooks BackgroundUpdate::hooks() {
    UpdateHooks hooks;
    hooks.progress = TextProgress{[this](const std::string&) { stopPoint(); }, [this](const Progress&) { stopPoint(); }};
    // One share of the link for every download of this work, measured once.
    auto share = std::make_shared<LinkShare>();
    const DownloadWorker worker = [this, share](const PendingDownload& payload, const TextProgress& status,
                                                const ByteProgress& bytes) {
        std::optional<std::uint64_t> last;
        const ByteProgress heldBack = [&](std::uint64_t position) {
            if (bytes) bytes(position);
            stopPoint();
            // The first count of a transfer holds what was on disk before it.
            const std::uint64_t arrived = last && position > *last ? position - *last : 0;
            last = position;
            auto pause = share->admit(arrived, std::chrono::steady_clock::now());
            while (pause > std::chrono::nanoseconds(0)) {
                const auto step = std::min<std::chrono::nanoseconds>(pause, longestPause);
                if (!waitFor(step)) stopPoint();
                pause -= step;
            }
        };
        download(service_.url, payload, status, heldBack);
    };
    hooks.obtainBlob = [this, worker](const PendingDownload& payload) {
        worker(payload, TextProgress{[this](const std::string&) { stopPoint(); }}, {});
    };
    hooks.obtainPending = [worker](const std::vector<PendingDownload>& downloads, const TextProgress& sink) {
        parallelDownloads(downloads, sink, worker, backgroundDownloads);
    };
    return hooks;
}

void BackgroundUpdate::run() {
    // Everything below, and every thread it starts, runs at background priority.
    if (!os::enterBackgroundPriority()) std::perror("Background priority not set");
    try {
        // What an earlier session left when it was killed: a partial stage, or a
        // ready folder without its record.
        removeStages(stateFolder_);
        const UpdateHooks work = hooks();
        for (;;) {
            if (prepareInstallation(root_, stateFolder_, installed_, service_, work))
                std::fprintf(stderr, "The next version is ready.\n");
            if (!waitFor(channelRecheck)) return;
        }
    } catch (const std::exception& error) {
        // A full disk, a lost connection, a game that ended: the work ends quietly,
        // and the next start updates the usual way. Never in front of the game.
        if (failureKind(error) == FailureKind::Cancelled) return;
        std::fprintf(stderr, "Background update stopped: %s\n", error.what());
    }
}

}  // namespace bwd
