#include "fs/each_file.hpp"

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
#include <vector>

namespace bwd {

namespace {

// Reading and hashing are bound by the disk beyond a few threads.
constexpr unsigned maxThreads = 4;
// The window repaints and notices Escape only inside a report: the calling thread
// makes one at least this often while the workers run.
constexpr auto reportInterval = std::chrono::milliseconds(100);
constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

struct Shared {
    std::size_t count;
    const FileJob& job;
    std::vector<std::exception_ptr> errors;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    // The lowest index that failed: it decides the result unless a file before it
    // fails too, so files after it are not worth working on any more.
    std::atomic<std::size_t> firstFailure{none};
    // The file most recently taken up, named by the reports between finished files.
    std::atomic<std::size_t> latest{0};
    std::mutex mutex;
    std::condition_variable changed;
    unsigned running = 0;           // guarded by mutex
    unsigned steps = 0;             // guarded by mutex: 4 MiB steps not yet passed on
    std::vector<std::size_t> done;  // guarded by mutex: finished files not yet passed on

    Shared(std::size_t count, const FileJob& job) : count(count), job(job), errors(count) {}

    bool worthDoing(std::size_t index) const { return !stop.load() && index < firstFailure.load(); }

    void fail(std::size_t index) {
        std::size_t first = firstFailure.load();
        while (index < first && !firstFailure.compare_exchange_weak(first, index)) {
        }
    }

    void run(std::size_t index) {
        const std::function<void()> step = [this, index] {
            if (!worthDoing(index)) throw std::runtime_error("Stopped.");
            std::lock_guard lock(mutex);
            ++steps;
        };
        latest.store(index);
        try {
            job(index, step);
        } catch (...) {
            errors[index] = std::current_exception();
            fail(index);
            return;
        }
        // The relay collects finished files when it next wakes: waking it for each of
        // tens of thousands of small files would cost more than they do.
        std::lock_guard lock(mutex);
        done.push_back(index);
    }

    void work() {
        for (std::size_t i = next.fetch_add(1); i < count && worthDoing(i); i = next.fetch_add(1)) run(i);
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

// Passes the workers' news to progress on the calling thread every reportInterval
// until they are all done: each file finished and each 4 MiB step since the last
// time, or else a report on the file in hand.
void relay(Shared& shared, const TextProgress& progress, const std::function<std::string(std::size_t)>& name,
           std::string_view stepText) {
    // Each report carries the count of files finished, so a display can show how far
    // the whole run is; a sink that shows text hears the same texts as before.
    std::uint64_t finished = 0;
    auto report = [&](std::string text) {
        progress(filesDone(finished, shared.count, std::move(text)));
    };
    std::unique_lock lock(shared.mutex);
    while (shared.running > 0 || shared.steps > 0 || !shared.done.empty()) {
        shared.changed.wait_for(lock, reportInterval, [&] { return shared.running == 0; });
        const unsigned steps = std::exchange(shared.steps, 0);
        const std::vector<std::size_t> done = std::exchange(shared.done, {});
        const bool news = steps > 0 || !done.empty();
        if (!progress) continue;
        lock.unlock();
        for (std::size_t index : done) {
            ++finished;
            report(name(index));
        }
        for (unsigned k = 0; k < steps; ++k)
            report(stepText.empty() ? name(shared.latest.load()) : std::string(stepText));
        if (!news) report(name(shared.latest.load()));
        lock.lock();
    }
}

}  // namespace

void forEachFile(std::size_t count, const FileJob& job, const TextProgress& progress,
                 const std::function<std::string(std::size_t)>& name, std::string_view stepText) {
    Shared shared(count, job);
    {
        Threads threads(shared);
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        threads.start(static_cast<unsigned>(std::min<std::size_t>({count, cores, maxThreads})));
        relay(shared, progress, name, stepText);
    }
    for (const std::exception_ptr& error : shared.errors) {
        if (error) std::rethrow_exception(error);
    }
}

}  // namespace bwd
