// A headless client of the update service for the peer benchmark (bench/peers/run):
// it brings the game app at ROOT to the channel's current release, or installs it
// there when ROOT does not exist, and prints one line saying what it did.
//
//   bwd-update-client SERVICE_URL ROOT STATE_FOLDER CACHE_FOLDER
//
// It takes the headless update (tools/client), the launcher's own library calls and
// nothing else, so that it measures whatever those calls do today.

#include <cstdio>
#include <exception>
#include <filesystem>

#include "tools/client/headless_update.hpp"

namespace {
namespace fs = std::filesystem;

int update(const std::string& service, const bwd::ClientFolders& folders) {
    const bwd::HeadlessUpdate done = bwd::updateHeadless(service, folders);
    const char* root = folders.root.c_str();
    if (done.upToDate) {
        std::printf("%s is up to date at %s\n", root, done.version.c_str());
        return 0;
    }
    std::printf("%s %s %s%s: %zu of %zu files kept, %llu bytes downloaded\n",
                done.wasInstalled ? "updated" : "installed", root,
                done.wasInstalled ? ("from " + done.fromVersion + " to ").c_str() : "", done.version.c_str(),
                done.filesKept, done.files, static_cast<unsigned long long>(done.downloadBytes));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: bwd-update-client SERVICE_URL ROOT STATE_FOLDER CACHE_FOLDER\n");
        return 2;
    }
    try {
        return update(argv[1], {fs::absolute(argv[2]), fs::absolute(argv[3]), fs::absolute(argv[4])});
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bwd-update-client: %s\n", error.what());
        return 1;
    }
}
