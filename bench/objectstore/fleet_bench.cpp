// A fleet of launchers updating at once from one address (the caching edge):
// each client keeps its installation, state and cache under FOLDER/<n> and takes
// the launcher's update path (tools/client's headless update). With VERSION, each
// client checks again (every 200 ms, as a fleet checking at once would) until it
// has that version, so the fleet can start while the release is still being
// pushed. Prints the time the fleet took and how many clients failed.
//   objectstore_fleet_bench URL CLIENTS FOLDER [VERSION]

#include <curl/curl.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tools/client/headless_update.hpp"

namespace {
namespace fs = std::filesystem;
using namespace bwd;

// Checks at most this often for VERSION (ten minutes), so that a push that never
// lands ends the run with failed clients instead of never.
constexpr int maxChecks = 3000;

void update(const std::string& url, const fs::path& base, const std::string& version) {
    for (int check = 1;; ++check) {
        const HeadlessUpdate done =
            updateHeadless(url, {base / "Brinewood Remastered.app", base / "state", base / "cache"});
        if (version.empty() || done.version == version) return;
        if (check == maxChecks) throw std::runtime_error("Version " + version + " never appeared.");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: objectstore_fleet_bench URL CLIENTS FOLDER [VERSION]\n");
        return 2;
    }
    if (sodium_init() < 0 || curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) return 1;
    const std::string url = argv[1];
    const int clients = std::stoi(argv[2]);
    const fs::path folder = argv[3];
    const std::string version = argc == 5 ? argv[4] : "";
    std::vector<std::string> failures(static_cast<std::size_t>(clients));
    const auto started = std::chrono::steady_clock::now();
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < clients; ++i) {
            threads.emplace_back([&, i] {
                try {
                    update(url, folder / std::to_string(i), version);
                } catch (const std::exception& error) {
                    failures[static_cast<std::size_t>(i)] = error.what();
                }
            });
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    int failed = 0;
    for (int i = 0; i < clients; ++i) {
        if (failures[static_cast<std::size_t>(i)].empty()) continue;
        std::fprintf(stderr, "client %d: %s\n", i, failures[static_cast<std::size_t>(i)].c_str());
        ++failed;
    }
    std::printf("%d clients updated in %.2f s, %d failed\n", clients - failed, seconds, failed);
    return failed == 0 ? 0 : 1;
}
