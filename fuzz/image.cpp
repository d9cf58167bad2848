// Installer images as downloaded: any bytes go through the same unpacking that
// opening the image runs, with the limits a catalog sets, into a scratch folder.
// Whatever the bytes, nothing may be written beside the mount point, nothing below
// it may be a special file or a link that leads out of the unpacked app, and no two
// names in it may differ only in letter case (one name on the player's disk).
#include <cstdio>
#include <exception>
#include <fstream>
#include <set>
#include <string>

#include "install/image_mount.hpp"
#include "sandbox.hpp"

namespace fs = std::filesystem;
using namespace bwd::fuzzing;

namespace {

void expectNoCaseTwins(const fs::path& top) {
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(top, error))) return;
    std::set<std::string> folded;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        std::string name = it->path().lexically_relative(top).generic_string();
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (!folded.insert(name).second) {
            std::fprintf(stderr, "fuzz invariant broken: two names differ only in case: %s\n", name.c_str());
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const fs::path& folder = emptySandbox();
    const fs::path image = folder / "download.dmg";
    const fs::path mountPoint = folder / "installer-mount";
    {
        std::ofstream out(image, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    fs::create_directory(mountPoint);
    const bwd::ImageLimits limits{"Brinewood Remastered.app", 2000, 16 << 20};
    try {
        bwd::attachImage(image, mountPoint, limits, {}, "Opening the installer");
    } catch (const std::exception&) {
        // Refusing an image is the expected answer to most inputs.
    }
    expectOnly(folder, {"download.dmg", "installer-mount"}, "unpacking wrote beside the mount point");
    expectOnly(mountPoint, {limits.root}, "unpacking wrote more than the app");
    expectContained(mountPoint / limits.root);
    expectNoCaseTwins(mountPoint / limits.root);
    if (!bwd::detachImage(mountPoint)) {
        std::fprintf(stderr, "fuzz invariant broken: the unpacked image could not be removed\n");
        std::abort();
    }
    return 0;
}
