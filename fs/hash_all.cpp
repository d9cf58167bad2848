#include "fs/hash_all.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace bwd {
namespace fs = std::filesystem;

namespace {

// Hashing is bound by the disk beyond a few threads.
constexpr unsigned maxThreads = 4;
// The window repaints and notices Escape only inside a report: the calling thread
// makes one at least this often while the workers hash.
constexpr auto reportInterval = std::chrono::milliseconds(100);
constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

struct Shared {
    const std::vector<fs::path>& files;
    std::vector<std::string> digests;
    std::vector<std::exception_ptr> errors;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    // The lowest index that failed: it decides the result unless a file before it
    // fails too, so files after it are not worth hashing any more.
    std::atomic<std::size_t> firstFailure{none};
    // The file most recently taken up, named by the reports between finished files.
    std::atomic<std::size_t> latest{0};
    std::mutex mutex;
    std::condition_variable changed;
    unsigned running = 0;             // guarded by mutex
    unsigned steps = 0;               // guarded by mutex: 4 MiB steps not yet passed on
    std::vector<std::size_t> done;    // guarded by mutex: finished files not yet passed on

    explicit Shared(const std::vector<fs::path>& files) : files(files), digests(files.size()), errors(files.size()) {}

    bool worthHashing(std::size_t index) const { return !stop.load() && index < firstFailure.load(); }

    void fail(std::size_t index) {
        std::size_t first = firstFailure.load();
        while (index < first && !firstFailure.compare_exchange_weak(first, index)) {
        }
    }

    void hash(std::size_t index) {
        const TextProgress step = [this, index](const std::string&) {
            if (!worthHashing(index)) throw std::runtime_error("Hashing stopped.");
            std::lock_guard lock(mutex);
            ++steps;
            changed.notify_all();
        };
        latest.store(index);
        try {
            digests[index] = hashFile(files[index], step);
        } catch (...) {
            errors[index] = std::current_exception();
            fail(index);
            return;
        }
        std::lock_guard lock(mutex);
        done.push_back(index);
        changed.notify_all();
    }

    void work() {
        for (std::size_t i = next.fetch_add(1); i < files.size() && worthHashing(i); i = next.fetch_add(1)) hash(i);
        std::lock_guard lock(mutex);
        --running;
        changed.notify_all();
    }
};

// Stops and joins the workers on every way out, so none outlives the shared state.
class Threads {
public:
    explicit Threads(Shared& shared) : shared_(shared) {}
    ~Threads() {
        shared_.stop.store(true);
        for (auto& thread : threads_) thread.join();
    }
    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;
    void start(unsigned count) {
        for (unsigned k = 0; k < count; ++k) {
            {
                std::lock_guard lock(shared_.mutex);
                ++shared_.running;
            }
            try {
                threads_.emplace_back([this] { shared_.work(); });
            } catch (...) {
                std::lock_guard lock(shared_.mutex);
                --shared_.running;
                throw;
            }
        }
    }

private:
    Shared& shared_;
    std::vector<std::thread> threads_;
};

// Passes the workers' news to progress on the calling thread until they are all
// done: each finished file, each 4 MiB step, and between them a report on the file
// in hand whenever reportInterval went by without one.
void relay(Shared& shared, const TextProgress& progress, std::string_view label) {
    const auto name = [&](std::size_t index) { return std::string(label) + shared.files[index].filename().string(); };
    std::unique_lock lock(shared.mutex);
    while (shared.running > 0 || shared.steps > 0 || !shared.done.empty()) {
        const bool news = shared.changed.wait_for(lock, reportInterval, [&] {
            return shared.running == 0 || shared.steps > 0 || !shared.done.empty();
        });
        const unsigned steps = std::exchange(shared.steps, 0);
        const std::vector<std::size_t> done = std::exchange(shared.done, {});
        if (!progress) continue;
        lock.unlock();
        for (std::size_t index : done) progress(name(index));
        for (unsigned k = 0; k < steps; ++k) progress("Checking installed files...");
        if (!news) progress(name(shared.latest.load()));
        lock.lock();
    }
}

}  // namespace

std::vector<std::string> hashAll(const std::vector<fs::path>& files, const TextProgress& progress,
                                 std::string_view label) {
    Shared shared(files);
    {
        Threads threads(shared);
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        threads.start(static_cast<unsigned>(std::min<std::size_t>({files.size(), cores, maxThreads})));
        relay(shared, progress, label);
    }
    for (const std::exception_ptr& error : shared.errors) {
        if (error) std::rethrow_exception(error);
    }
    return std::move(shared.digests);
}

}  // namespace bwd
