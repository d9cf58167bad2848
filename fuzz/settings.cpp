// The launcher settings file, "launcher.json" in the player's support folder: any
// bytes there (another version's, a damaged write, a hand edit) are read as the
// launcher reads them at start. The remembered installation is taken only when it
// names an absolute, accepted installation; anything else counts as no setting.
//
// "@HERE@" in the input stands for the scratch folder, which holds an accepted
// installation ("Game.app") and a folder that is none ("Other").
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>

#include "core/installation.hpp"
#include "core/locations.hpp"
#include "sandbox.hpp"

namespace fs = std::filesystem;
using namespace bwd::fuzzing;

namespace {

void writeFile(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << text;
}

}  // namespace

// Reading the settings changes nothing, so the folders are made once.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const fs::path& folder = emptySandbox();
    ::setenv("HOME", (folder / "home").c_str(), 1);
    const fs::path game = folder / "Game.app";
    writeFile(game / bwd::releasePath, R"({"schema":1,"revision":"0123456789abcdef0123456789abcdef01234567","version":"1.0"})");
    writeFile(game / bwd::launcher, "#!/bin/sh\n");
    fs::create_directories(folder / "Other");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    writeFile(bwd::homeDirectory() / "launcher.json",
              withSandboxPath(std::string(reinterpret_cast<const char*>(data), size)));

    std::optional<fs::path> remembered;
    try {
        remembered = bwd::rememberedInstallation();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "fuzz invariant broken: settings reader threw \"%s\"\n", error.what());
        std::abort();
    }
    if (remembered && (!remembered->is_absolute() || !bwd::isAcceptedInstallation(*remembered))) {
        std::fprintf(stderr, "fuzz invariant broken: remembered %s\n", remembered->c_str());
        std::abort();
    }
    return 0;
}
