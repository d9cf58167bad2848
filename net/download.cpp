#include "net/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <system_error>
#include <thread>
#include <vector>

#include "core/failure.hpp"
#include "platform/unique_fd.hpp"
#include "fs/zstd.hpp"
#include "net/trailing_hash.hpp"
#include "net/transfer.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

constexpr const char* cancelled = "Download cancelled.";
constexpr const char* damaged =
    "The update service sent a damaged file. Try again later; your current game is unchanged.";

fs::file_status entryStatus(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error);
}

fs::path partPath(const fs::path& path) {
    fs::path part = path;
    part += ".part";
    return part;
}

// From this size on, a download is hashed on a thread of its own; below it, a
// thread would cost more than the hashing it moves.
constexpr std::uint64_t hashWhileWritingFrom = 8 << 20;

// An output stream that appends to a partial download. The descriptor is opened
// without following a link (the cache refuses links) and close-on-exec, so a game
// started later never inherits it. Large writes bypass the buffer.
//
// The file is hashed while it is written, so that its digest is known when the
// transfer ends instead of after a second pass over it: a file that starts empty
// and is small is hashed from the bytes as they are written; a large one (also
// a resumed one) by a TrailingHash that reads the file back behind the writer on
// its own thread, overlapping the network wait. A small resumed file is left to
// the caller, which reads it.
class PartFile : public std::streambuf {
public:
    // `expected`: the bytes this transfer should bring; `size`: the whole file's.
    PartFile(const fs::path& path, std::uint64_t expected, std::uint64_t size)
        : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644)),
          capacity_(static_cast<std::size_t>(std::clamp<std::uint64_t>(expected, 4096, maxBuffer))),
          buffer_(new char[capacity_]) {
        setp(buffer_.get(), buffer_.get() + capacity_);
        struct stat status {};
        if (!fd_ || ::fstat(fd_.get(), &status) != 0) return;
        length_ = static_cast<std::uint64_t>(status.st_size);
        if (size >= hashWhileWritingFrom) {
            trailing_ = std::make_unique<TrailingHash>(path);
            trailing_->advance(length_);
        } else if (length_ == 0) {
            inline_.emplace();
        }
    }
    // Bytes that arrived before a sink cancelled the transfer still count for the
    // resume, so they are written out on every way out.
    ~PartFile() override { drain(); }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    bool isOpen() const { return fd_.valid(); }
    // The system error that stopped writing; 0 while every byte was written.
    int writeError() const { return writeError_; }
    // Flushes and closes; false when any byte could not be written.
    bool close() {
        const bool flushed = drain();
        return fd_.close() == 0 && flushed && !failed_;
    }
    // After close(): the SHA-256 of the file when it was hashed while written and
    // holds `size` bytes; empty otherwise (the caller then reads the file).
    std::string digest(std::uint64_t size) {
        if (failed_ || length_ != size) return {};
        if (trailing_) return trailing_->finish(size);
        if (inline_) {
            std::string hex = inline_->finishHex();
            inline_.reset();
            return hex;
        }
        return {};
    }

protected:
    int_type overflow(int_type c) override {
        if (!drain()) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        if (count < static_cast<std::streamsize>(capacity_ / 2) && epptr() - pptr() >= count) {
            traits_type::copy(pptr(), data, static_cast<std::size_t>(count));
            pbump(static_cast<int>(count));
            return count;
        }
        if (!drain() || !writeAll(data, static_cast<std::size_t>(count))) return 0;
        return count;
    }
    int sync() override { return drain() ? 0 : -1; }

private:
    static constexpr std::uint64_t maxBuffer = 262144;

    bool drain() {
        const std::size_t pending = static_cast<std::size_t>(pptr() - pbase());
        setp(buffer_.get(), buffer_.get() + capacity_);
        return writeAll(buffer_.get(), pending);
    }
    bool writeAll(const char* data, std::size_t size) {
        if (failed_ || !fd_) return false;
        if (inline_) inline_->update(data, size);
        while (size > 0) {
            const ssize_t n = ::write(fd_.get(), data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failed_ = true;
                writeError_ = n < 0 ? errno : ENOSPC;
                return false;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
            length_ += static_cast<std::uint64_t>(n);
        }
        if (trailing_) trailing_->advance(length_);
        return true;
    }

    UniqueFd fd_;
    std::size_t capacity_;
    std::unique_ptr<char[]> buffer_;
    std::uint64_t length_ = 0;
    bool failed_ = false;
    int writeError_ = 0;
    std::optional<Sha256> inline_;
    std::unique_ptr<TrailingHash> trailing_;
};

constexpr int attempts = 3;

// Gives a verified partial file its final name. `known` is the part's digest when
// it was computed while writing; otherwise the file is read.
bool finish(const fs::path& part, const fs::path& path, std::uint64_t size, const std::string& digest,
            const TextProgress& onStatus, const ByteProgress& onBytes, const std::string& known = {}) {
    if ((known.empty() ? hashFile(part, onStatus) : known) != digest) return false;
    if (fs::exists(entryStatus(path))) fs::remove(path);
    fs::rename(part, path);
    if (onBytes) onBytes(size);
    return true;
}

std::optional<std::uint64_t> partLength(const fs::path& part) {
    if (!fs::exists(entryStatus(part))) return std::nullopt;
    return fs::file_size(part);
}

void removePart(const fs::path& part) {
    std::error_code ignored;  // gone already is as good as removed
    fs::remove(part, ignored);
}

// How one attempt ended.
enum class Ending {
    // The file has its final name.
    Done,
    // Cut short: the partial file is left as the next attempt (or run) should find it.
    Interrupted,
    // Every byte arrived but they are not the file: they were removed.
    Mismatch,
};

struct Attempt {
    Ending ending = Ending::Interrupted;
    // The failure lost the connection to the service.
    bool connectionLost = false;
    // Bytes of the file arrived before it ended.
    bool progressed = false;
};

// One attempt.
Attempt attempt(const std::string& url, const std::string& digest, std::uint64_t size, const fs::path& path,
             const fs::path& part, const TextProgress& onStatus, const ByteProgress& onBytes) {
    if (fs::is_symlink(entryStatus(part)) || fs::is_symlink(entryStatus(path)))
        throw std::runtime_error("Unsafe download cache path.");
    const std::optional<std::uint64_t> length = partLength(part);
    std::uint64_t have = 0;
    switch (partBeforeTransfer(length, size)) {
    case PartDecision::Finish:
        // A complete partial file from an earlier run: only its digest decides.
        if (finish(part, path, size, digest, onStatus, onBytes)) return {Ending::Done};
        removePart(part);
        break;
    case PartDecision::StartOver:
        removePart(part);
        break;
    case PartDecision::Resume:
        have = length.value_or(0);
        break;
    }
    if (onBytes) onBytes(have);

    PartFile file(part, size - have, size);
    if (!file.isOpen()) throw std::runtime_error("Cannot save update download.");
    std::ostream stream(&file);
    Transfer transfer;
    transfer.out = &stream;
    transfer.limit = size - have;
    transfer.offset = have;
    transfer.onStatus = onStatus;
    transfer.onBytes = onBytes;
    transfer.contentLength = -1;
    transfer.lastTick = std::chrono::steady_clock::now();
    const int result = fetch(url, transfer, 0);
    const bool written = file.close();
    // Retrying cannot make room on a full disk: the player has to, so the download
    // stops here, keeping what it wrote for the resume.
    if (!written && systemFailureKind(file.writeError()) == FailureKind::NoSpace)
        throw Failure(FailureKind::NoSpace,
                      "Not enough free space for the download. Free some space, then try again; your current game is "
                      "unchanged.");

    std::error_code error;
    const std::uint64_t now = fs::file_size(part, error);
    switch (partAfterTransfer(result == 0 && written && !error, transfer.status, have, error ? 0 : now, size)) {
    case PartDecision::Finish:
        if (finish(part, path, size, digest, onStatus, onBytes, file.digest(size))) {
            if (onStatus) onStatus(downloading(size, size));
            return {Ending::Done};
        }
        removePart(part);  // wrong bytes: never kept, never resumed from
        return {Ending::Mismatch};
    case PartDecision::StartOver:
        removePart(part);
        break;
    case PartDecision::Resume:
        break;
    }
    return {Ending::Interrupted, connectionLost(result, transfer.status), transfer.received > 0};
}

// Waits out one pause after a failed attempt, in steps, so that a sink can end it
// within a step; a countdown tells the seconds left to the next try. A lost
// connection (a cut, a stall the transfer timed out, a service away or busy) is
// told as one from its first pause on: the speed of the bytes before it would
// otherwise stand for a download that is not moving.
void waitToRetry(const Retry& retry, bool lost, const fs::path& part, std::uint64_t size,
                 const TextProgress& onStatus, const RetryPause& pause) {
    if (retry.steps == 0) return;
    const bool countdown = retry.countdown || lost;
    if (!countdown && onStatus) onStatus("Download interrupted. Retrying...");
    const std::uint64_t have = partLength(part).value_or(0);
    constexpr int stepsPerSecond = std::chrono::milliseconds(std::chrono::seconds(1)) / retryStep;
    for (int step = 0; step < retry.steps; ++step) {
        if (onStatus && countdown) {
            const int stepsLeft = retry.steps - step;
            const auto secondsLeft = static_cast<std::uint64_t>((stepsLeft + stepsPerSecond - 1) / stepsPerSecond);
            onStatus(reconnecting(std::min(have, size), size, secondsLeft));
        } else if (onStatus) {
            onStatus("Retrying download...");
        }
        pause(retryStep);
    }
}

}  // namespace

PartDecision partBeforeTransfer(std::optional<std::uint64_t> length, std::uint64_t size) {
    if (!length) return PartDecision::Resume;
    if (*length > size) return PartDecision::StartOver;
    if (*length == size) return PartDecision::Finish;
    return PartDecision::Resume;
}

PartDecision partAfterTransfer(bool transferred, long status, std::uint64_t offset, std::uint64_t length,
                               std::uint64_t size) {
    if (length > size) return PartDecision::StartOver;
    if (transferred && (status == 200 || status == 206) && length == size) return PartDecision::Finish;
    // The server ignored the range (the whole file again) or refused it: what is on
    // disk cannot be continued.
    if ((status == 200 && offset != 0) || status == 416) return PartDecision::StartOver;
    // Every other failure keeps the partial file: the next attempt resumes from it.
    return PartDecision::Resume;
}

int retrySteps(int attempt) { return 10 << attempt; }

Retry retryAfter(int failures, int countdowns, bool connectionLost) {
    if (failures <= attempts) return {retrySteps(failures - 1), false, failures < attempts || connectionLost};
    if (connectionLost && countdowns < outageCountdowns)
        return {static_cast<int>(std::chrono::milliseconds(outageCountdown) / retryStep), true, true};
    return {};
}

void downloadURL(const std::string& url, const std::string& digest, std::uint64_t size, const fs::path& path,
                 const TextProgress& onStatus, const ByteProgress& onBytes) {
    downloadURL(url, digest, size, path, onStatus, onBytes,
                [](std::chrono::milliseconds step) { std::this_thread::sleep_for(step); });
}

void downloadURL(const std::string& url, const std::string& digest, std::uint64_t size, const fs::path& path,
                 const TextProgress& onStatus, const ByteProgress& onBytes, const RetryPause& pause) {
    const fs::path part = partPath(path);
    // A whole file with the wrong digest is fetched again once: a resumed part from
    // an older answer, or a cache that served a stale object, can explain one. A
    // second one means the server holds other bytes, and fetching them again would
    // only repeat the whole download (tens of gigabytes for the game's installer).
    bool mismatched = false;
    for (int failures = 1, countdowns = 0;; ++failures) {
        const Attempt result = attempt(url, digest, size, path, part, onStatus, onBytes);
        if (result.ending == Ending::Done) return;
        if (result.ending == Ending::Mismatch) {
            if (mismatched) throw Failure(FailureKind::DamagedContent, damaged);
            mismatched = true;
        }
        // An outage is measured from the last bytes that arrived: a service that came
        // back and then went again gets its full time again.
        if (result.progressed) countdowns = 0;
        const Retry retry = retryAfter(failures, countdowns, result.connectionLost);
        waitToRetry(retry, result.connectionLost, part, size, onStatus, pause);
        if (!retry.again) break;
        if (retry.countdown) ++countdowns;
    }
    throw Failure(FailureKind::DownloadIncomplete,
                  "Download could not finish. Open the updater to resume; your current game is unchanged.");
}

void download(std::string_view baseURL, const std::string& digest, std::uint64_t size, const fs::path& path,
              const TextProgress& onStatus) {
    downloadURL(std::string(baseURL) + "/updates/blobs/" + digest, digest, size, path, onStatus, {});
}

fs::path compressedPath(const fs::path& path) {
    fs::path compressed = path;
    compressed += ".zst";
    return compressed;
}

// The compressed blob was the one the service named, so bytes that decode to
// anything but the content were published wrong: fetching them again cannot help.
// The blob goes either way; a decoded content is named only once it proved right.
void decodePayload(const PendingDownload& payload) {
    const fs::path compressed = compressedPath(payload.path);
    fs::path decoding = payload.path;
    decoding += ".decoding";
    std::error_code ignored;
    fs::remove(decoding, ignored);  // left by a decoding that was cut short
    const std::optional<Decoded> decoded = decompressFile(compressed, decoding, payload.size);
    fs::remove(compressed);
    if (!decoded || decoded->bytes != payload.size || decoded->sha256 != payload.digest) {
        fs::remove(decoding, ignored);
        throw Failure(FailureKind::DamagedContent, damaged);
    }
    fs::rename(decoding, payload.path);
}

namespace {

void download(std::string_view baseURL, const PendingDownload& payload, const TextProgress& onStatus,
              const ByteProgress& onBytes, const RetryPause& pause) {
    const std::string blobs = std::string(baseURL) + "/updates/blobs/";
    if (!payload.compressed()) {
        downloadURL(blobs + payload.digest, payload.digest, payload.size, payload.path, onStatus, onBytes, pause);
        return;
    }
    const fs::path compressed = compressedPath(payload.path);
    downloadURL(blobs + payload.zstdDigest, payload.zstdDigest, payload.zstdSize, compressed, onStatus, onBytes,
                pause);
    decodePayload(payload);
}

}  // namespace

void download(std::string_view baseURL, const PendingDownload& payload, const TextProgress& onStatus,
              const ByteProgress& onBytes) {
    download(baseURL, payload, onStatus, onBytes,
             [](std::chrono::milliseconds step) { std::this_thread::sleep_for(step); });
}

namespace {

// What the workers of one parallelDownloads call share with the calling thread.
struct Batch {
    Batch(const std::vector<PendingDownload>& downloads, const DownloadWorker& worker)
        : downloads(downloads), worker(worker) {}

    const std::vector<PendingDownload>& downloads;
    const DownloadWorker& worker;
    std::vector<std::uint64_t> progress;  // guarded by mutex
    // Seconds until the next try of each download that waits for its connection;
    // 0 for one that does not wait. Guarded by mutex.
    std::vector<std::uint64_t> waiting;
    std::uint64_t total = 0;
    std::mutex mutex;
    std::condition_variable changed;  // a worker stopped
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::atomic<unsigned> active{0};
    std::exception_ptr workerError;  // guarded by mutex; the first one wins
    std::exception_ptr callerError;  // calling thread only

    void report(const TextProgress& onStatus) {
        std::uint64_t sum = 0;
        std::uint64_t wait = 0;
        {
            std::lock_guard lock(mutex);
            for (std::uint64_t bytes : progress) {
                if (bytes > std::numeric_limits<std::uint64_t>::max() - sum)
                    throw std::runtime_error("Update size overflow.");
                sum += bytes;
            }
            // The connection is lost when every running download waits for it; while
            // any still receives, the batch is downloading. The soonest try is the one
            // worth telling: it is when the display may move.
            unsigned waitingCount = 0;
            for (std::uint64_t seconds : waiting) {
                if (seconds == 0) continue;
                ++waitingCount;
                if (wait == 0 || seconds < wait) wait = seconds;
            }
            if (waitingCount < active.load()) wait = 0;
        }
        if (!onStatus) return;
        if (wait != 0) onStatus(reconnecting(sum, total, wait));
        else onStatus(downloading(sum, total));
    }

    void run() {
        while (!failed.load()) {
            const std::size_t i = next.fetch_add(1);
            if (i >= downloads.size()) break;
            const PendingDownload& item = downloads[i];
            // Once anything failed, every sink throws: each other transfer ends at its
            // next progress report or retry step.
            // Per-file texts ("Retrying download...") are not shown for a batch; a
            // countdown is, through the combined report.
            const TextProgress statusSink{[this](const std::string&) {
                                              if (failed.load()) throw Failure(FailureKind::Cancelled, cancelled);
                                          },
                                          [this, i](const Progress& value) {
                                              if (failed.load()) throw Failure(FailureKind::Cancelled, cancelled);
                                              if (value.step != ProgressStep::Reconnecting) return;
                                              std::lock_guard lock(mutex);
                                              waiting[i] = value.secondsLeft;
                                          }};
            // A new attempt starts by telling where it resumes: the wait is over.
            const ByteProgress bytesSink = [this, i, &item](std::uint64_t bytes) {
                if (failed.load()) throw Failure(FailureKind::Cancelled, cancelled);
                std::lock_guard lock(mutex);
                progress[i] = std::min(bytes, item.wireSize());
                waiting[i] = 0;
            };
            try {
                worker(item, statusSink, bytesSink);
                std::lock_guard lock(mutex);
                progress[i] = item.wireSize();
                waiting[i] = 0;
            } catch (...) {
                std::lock_guard lock(mutex);
                // The error is kept before the flag is set, so the "Download cancelled."
                // of the workers it stops can never take its place.
                if (!workerError) workerError = std::current_exception();
                failed.store(true);
                break;
            }
        }
        std::lock_guard lock(mutex);
        active.fetch_sub(1);
        changed.notify_all();
    }
};

// Joins every started worker when it goes away, so no path out of
// parallelDownloads leaves a thread running that refers to its stack.
class Workers {
public:
    explicit Workers(std::atomic<bool>& failed) : failed_(failed) {}
    ~Workers() {
        if (threads_.empty()) return;
        stop();
        join();
    }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    void add(std::thread thread) { threads_.push_back(std::move(thread)); }
    // Every sink throws from now on, and transfers waiting for data end at once
    // instead of at their next progress call.
    void stop() {
        failed_.store(true);
        std::vector<std::thread::id> ids;
        for (const auto& thread : threads_) ids.push_back(thread.get_id());
        interruptTransfers(ids);
    }
    void join() {
        for (auto& thread : threads_) thread.join();
        threads_.clear();
    }

private:
    std::atomic<bool>& failed_;
    std::vector<std::thread> threads_;
};

// A download under its final name with its size was verified before it got that
// name (only `finish` gives it), so it counts as done without being read again.
bool complete(const PendingDownload& item) {
    if (item.path.empty()) return false;
    const auto status = entryStatus(item.path);
    std::error_code error;
    return fs::is_regular_file(status) && fs::file_size(item.path, error) == item.size && !error;
}

// What of a download is on disk already, in bytes that travel: all of it, or its
// partial file (of the compressed blob, for a compressed payload).
std::uint64_t bytesOnDisk(const PendingDownload& item) {
    if (item.path.empty()) return 0;
    if (complete(item)) return item.wireSize();
    const fs::path part = partPath(item.compressed() ? compressedPath(item.path) : item.path);
    const auto status = entryStatus(part);
    if (!fs::is_regular_file(status)) return 0;
    std::error_code error;
    const std::uint64_t length = fs::file_size(part, error);
    return error || length > item.wireSize() ? 0 : length;
}

}  // namespace

void parallelDownloads(const std::vector<PendingDownload>& downloads, const TextProgress& onStatus,
                       const DownloadWorker& worker, unsigned concurrency) {
    if (downloads.empty()) return;
    if (concurrency == 0 || concurrency > 16) throw std::runtime_error("Invalid download concurrency.");

    Batch batch(downloads, worker);
    batch.progress.reserve(downloads.size());
    for (const PendingDownload& item : downloads) {
        if (item.wireSize() > std::numeric_limits<std::uint64_t>::max() - batch.total)
            throw std::runtime_error("Update size overflow.");
        batch.total += item.wireSize();
        batch.progress.push_back(bytesOnDisk(item));
    }
    batch.waiting.assign(downloads.size(), 0);

    batch.report(onStatus);
    {
        Workers workers(batch.failed);
        try {
            const std::size_t count = std::min<std::size_t>(downloads.size(), concurrency);
            for (std::size_t k = 0; k < count; ++k) {
                batch.active.fetch_add(1);
                try {
                    workers.add(std::thread([&batch] { batch.run(); }));
                } catch (...) {
                    batch.active.fetch_sub(1);
                    throw;
                }
            }
            while (batch.active.load() > 0 && !batch.failed.load()) {
                batch.report(onStatus);
                // Woken early when a worker stops, so the end of the batch is seen at once.
                std::unique_lock lock(batch.mutex);
                batch.changed.wait_for(lock, std::chrono::milliseconds(50),
                                       [&batch] { return batch.active.load() == 0 || batch.failed.load(); });
            }
        } catch (...) {
            batch.callerError = std::current_exception();
        }
        if (batch.failed.load() || batch.callerError) workers.stop();
        workers.join();
    }
    if (batch.callerError) std::rethrow_exception(batch.callerError);
    if (batch.workerError) std::rethrow_exception(batch.workerError);
    batch.report(onStatus);
}

void downloadBatch(std::string_view baseURL, const std::vector<PendingDownload>& downloads,
                   const TextProgress& onStatus) {
    downloadBatch(baseURL, downloads, onStatus,
                  [](std::chrono::milliseconds step) { std::this_thread::sleep_for(step); });
}

void downloadBatch(std::string_view baseURL, const std::vector<PendingDownload>& downloads,
                   const TextProgress& onStatus, const RetryPause& pause) {
    parallelDownloads(
        downloads, onStatus,
        [baseURL, &pause](const PendingDownload& item, const TextProgress& statusSink, const ByteProgress& bytesSink) {
            if (complete(item)) return;
            download(baseURL, item, statusSink, bytesSink, pause);
        },
        8);
}

}  // namespace bwd
