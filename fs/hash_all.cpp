#include "fs/hash_all.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace bwd {
namespace fs = std::filesystem;

namespace {

// Hashing is bound by the disk beyond a few threads.
constexpr unsigned maxThreads = 4;

struct Shared {
    const std::vector<fs::path>& files;
    std::vector<std::string> digests;
    std::vector<std::exception_ptr> errors;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable changed;
    unsigned running = 0;  // guarded by mutex
    unsigned reports = 0;  // guarded by mutex: 4 MiB steps not yet passed on

    explicit Shared(const std::vector<fs::path>& files) : files(files), digests(files.size()), errors(files.size()) {}

    void work() {
        const TextProgress step = [this](const std::string&) {
            if (stop.load()) throw std::runtime_error("Hashing stopped.");
            std::lock_guard lock(mutex);
            ++reports;
            changed.notify_all();
        };
        for (std::size_t i = next.fetch_add(1); i < files.size() && !stop.load(); i = next.fetch_add(1)) {
            try {
                digests[i] = hashFile(files[i], step);
            } catch (...) {
                errors[i] = std::current_exception();
            }
        }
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

}  // namespace

std::vector<std::string> hashAll(const std::vector<fs::path>& files, const TextProgress& progress) {
    Shared shared(files);
    {
        Threads threads(shared);
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        threads.start(static_cast<unsigned>(std::min<std::size_t>({files.size(), cores, maxThreads})));
        std::unique_lock lock(shared.mutex);
        while (shared.running > 0 || shared.reports > 0) {
            shared.changed.wait_for(lock, std::chrono::milliseconds(100),
                                    [&] { return shared.running == 0 || shared.reports > 0; });
            const unsigned reports = std::exchange(shared.reports, 0);
            if (!progress || reports == 0) continue;
            lock.unlock();
            for (unsigned k = 0; k < reports; ++k) progress("Checking installed files...");
            lock.lock();
        }
    }
    for (const std::exception_ptr& error : shared.errors) {
        if (error) std::rethrow_exception(error);
    }
    return std::move(shared.digests);
}

}  // namespace bwd
