// Installer images as downloaded: any bytes go through the same unpacking that
// opening the image runs, with the limits a catalog sets, into a scratch folder.
// Whatever the bytes, nothing may be written beside the mount point, and nothing
// below it may be a special file or a link that leads out of the unpacked app.
#include <cstdio>
#include <exception>
#include <fstream>

#include "install/image_mount.hpp"
#include "sandbox.hpp"

namespace fs = std::filesystem;
using namespace bwd::fuzzing;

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
    if (!bwd::detachImage(mountPoint)) {
        std::fprintf(stderr, "fuzz invariant broken: the unpacked image could not be removed\n");
        std::abort();
    }
    return 0;
}
