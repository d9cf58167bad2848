// Runs one installation from the installer image in a process of its own, so that a
// test can place the running program inside the app being installed:
//   install_driver TARGET RELEASE-JSON URL CACHE
// Prints the error and exits 1, or exits 0.

#include <sodium.h>

#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>

#include "core/locations.hpp"
#include "install/installation.hpp"

int main(int argc, char** argv) {
    if (argc != 5 || sodium_init() < 0) return 2;
    try {
        const std::filesystem::path target = argv[1];
        bwd::installFromArchive(target, bwd::stateDirectory(target), nlohmann::json::parse(argv[2]), argv[3], {},
                                argv[4], /*replaceBootstrap=*/true);
    } catch (const std::exception& error) {
        std::printf("%s\n", error.what());
        return 1;
    }
    return 0;
}
