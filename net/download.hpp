#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/hash.hpp"

namespace bwd {

// One payload still to download into the download cache.
struct PendingDownload {
    PendingDownload() = default;
    PendingDownload(std::string digest, std::uint64_t size, std::filesystem::path path)
        : digest(std::move(digest)), size(size), path(std::move(path)) {}

    // Lowercase hexadecimal SHA-256 of the whole file; the last part of its blob URL.
    std::string digest;
    // Exact size of the whole file in bytes.
    std::uint64_t size = 0;
    // Destination in the download cache, normally cache folder / digest.
    std::filesystem::path path;
    // When the service stores the payload compressed with zstd: that blob's SHA-256
    // (its name) and size. It travels to `compressedPath(path)` and is decoded into
    // `path`, which gets its name only once its bytes hash to `digest`.
    std::string zstdDigest;
    std::uint64_t zstdSize = 0;

    bool compressed() const { return !zstdDigest.empty(); }
    // The bytes that travel.
    std::uint64_t wireSize() const { return compressed() ? zstdSize : size; }
};

// Where the compressed form of the payload at `path` is downloaded: path + ".zst".
std::filesystem::path compressedPath(const std::filesystem::path& path);

// Downloads one payload: worker(download, statusSink, bytesSink). The sinks throw
// "Download cancelled." once another download of the batch failed.
using DownloadWorker = std::function<void(const PendingDownload&, const TextProgress&, const ByteProgress&)>;

// What an attempt does with the partial download ("path.part") of a file.
enum class PartDecision {
    // Hash it and give it its final name when the digest matches; start over when not.
    Finish,
    // Keep it and ask for the rest, from its length (from 0 when there is none).
    Resume,
    // Remove it and ask for the whole file.
    StartOver,
};

// Before the transfer: `length` of the partial file, none when there is no such file,
// for a file of `size` bytes.
PartDecision partBeforeTransfer(std::optional<std::uint64_t> length, std::uint64_t size);

// After the transfer that asked for the bytes from `offset` on: `transferred` when it
// ended without error with every byte written; `status` the answer's HTTP status;
// `length` the partial file's length now.
PartDecision partAfterTransfer(bool transferred, long status, std::uint64_t offset, std::uint64_t length,
                               std::uint64_t size);

// The pause after failed attempt `attempt` (0, 1, 2) is this many steps of
// `retryStep` (1 s, 2 s, then 4 s), each announced as "Retrying download..." (after a
// lost connection, as its countdown), so that a sink can end it within a step.
inline constexpr std::chrono::milliseconds retryStep{100};
int retrySteps(int attempt);

// What follows a failed attempt.
struct Retry {
    // Steps of `retryStep` to wait.
    int steps = 0;
    // Shown as a countdown, "Connection lost. Retrying in 10 s…", rather than as
    // "Retrying download...".
    bool countdown = false;
    // Whether another attempt follows the pause; if not, the download gives up.
    bool again = false;

    bool operator==(const Retry&) const = default;
};

// A lost connection is waited out for about two minutes in countdowns of this
// length once the short pauses are spent, so that a router restarting or a service
// coming back does not cost the player the download.
inline constexpr std::chrono::seconds outageCountdown{10};
inline constexpr int outageCountdowns = 12;

// After `failures` failed attempts (1 for the first), `countdowns` of which were
// followed by a countdown since bytes last arrived, when the latest failure lost
// the connection (`connectionLost`, net/transfer.hpp) or not. The short pauses (1 s,
// 2 s, 4 s) come first whatever failed; then only a lost connection is waited for.
Retry retryAfter(int failures, int countdowns, bool connectionLost);

// Waits one step of a retry pause.
using RetryPause = std::function<void(std::chrono::milliseconds)>;

// Downloads `url` to `path` through `path` + ".part", resuming from what that file
// holds, and gives it its final name only when it has exactly `size` bytes and the
// SHA-256 `digest`. Up to three attempts (1 s, 2 s, 4 s apart), then, while the
// connection stays lost, one every `outageCountdown` for about two minutes (as
// `retryAfter` says), then throws "Download could not finish. Open the updater to
// resume; your current game is unchanged.". A countdown is reported as Progress
// values of the step Reconnecting, one per `retryStep`. A whole file with other
// bytes is removed and fetched again once; a second one throws "The update service
// sent a damaged file. Try again later; your current game is unchanged.". A sink
// that throws ends it at once, keeping the partial file.
void downloadURL(const std::string& url, const std::string& digest, std::uint64_t size,
                 const std::filesystem::path& path, const TextProgress& onStatus, const ByteProgress& onBytes);
// The same, waiting out each step of the retry pauses with `pause` instead of
// sleeping (a caller that keeps its own time).
void downloadURL(const std::string& url, const std::string& digest, std::uint64_t size,
                 const std::filesystem::path& path, const TextProgress& onStatus, const ByteProgress& onBytes,
                 const RetryPause& pause);

// Downloads the update blob `digest` of the service at `baseURL` to `path`.
void download(std::string_view baseURL, const std::string& digest, std::uint64_t size,
              const std::filesystem::path& path, const TextProgress& onStatus);
// Decodes the compressed blob of `payload`, complete and verified at
// `compressedPath(payload.path)`, into its path, and removes the blob. Bytes that
// do not decode to the content throw "The update service sent a damaged file. ...".
void decodePayload(const PendingDownload& payload);
// Downloads one payload of the service at `baseURL` to its path: its own blob, or its
// compressed blob, which is then decoded (and removed). A decoded payload whose
// bytes are not the content throws "The update service sent a damaged file. ...".
void download(std::string_view baseURL, const PendingDownload& payload, const TextProgress& onStatus,
              const ByteProgress& onBytes = {});

// Runs `worker` for every download on up to `concurrency` threads (1 to 16) and
// reports their combined progress to `onStatus` from the calling thread only, as
// Progress values: bytes of the whole list as they travel (`wireSize`), counting from the first report what is
// on disk already (a complete file under its final name and partial files), or,
// when every running download waits for its connection, the countdown to the
// soonest try. When
// one download fails or `onStatus` throws, every worker stops and that first
// exception is rethrown; it never returns while a worker runs.
void parallelDownloads(const std::vector<PendingDownload>& downloads, const TextProgress& onStatus,
                       const DownloadWorker& worker, unsigned concurrency);

// The service's blobs for `downloads`, eight at a time; one that is in the cache
// under its final name with its size already (a batch cancelled after it finished)
// is not fetched again.
void downloadBatch(std::string_view baseURL, const std::vector<PendingDownload>& downloads,
                   const TextProgress& onStatus);
// The same, each download waiting out the steps of its retry pauses with `pause`.
void downloadBatch(std::string_view baseURL, const std::vector<PendingDownload>& downloads,
                   const TextProgress& onStatus, const RetryPause& pause);

}  // namespace bwd
