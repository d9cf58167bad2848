// A full installation from a cached installer image against one pass of
// `openssl dgst -sha256` over the same image, in one run. The installation checks
// the cached image (one hash pass), unpacks it, places the app, verifies its seal
// (a second pass) and switches it in after one file-system flush. Prints the ratio,
// the time of each step and the installation's peak memory.
//   install_bench SCRATCH [GiB]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bwd/settings.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <algorithm>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "core/locations.hpp"
#include "fs/hash.hpp"
#include "install/image_writer.hpp"
#include "install/installation.hpp"
#include "release/keys.hpp"
#include "release/seal.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Fills the file with xorshift output, eight bytes at a time. A tail shorter than eight bytes
// stays zero: a size of 20 gets 16 generated bytes and 4 zeros. The state belongs to the caller
// and runs on from file to file, so the files do not repeat one another.
void write(const fs::path& file, std::uint64_t size, std::uint64_t& state) {
    fs::create_directories(file.parent_path());
    std::string data(size, '\0');
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        std::memcpy(&data[i], &state, 8);
    }
    std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A sealed game app of about `total` bytes in 3,000 files of varied sizes.
void makeApp(const fs::path& app, std::uint64_t total) {
    constexpr int files = 3000;
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    fs::create_directories(app / "Contents/MacOS");
    std::ofstream(app / "Contents/MacOS/BWDGame") << "#!/bin/sh\nexit 0\n";
    fs::permissions(app / "Contents/MacOS/BWDGame", fs::perms(0755));
    fs::create_directories(app / "Contents/Resources");
    // The revision and version reappear in the release record that main builds, so change them in
    // both places together.
    std::ofstream(app / "Contents/Resources/release.json")
        << R"({"revision":"4accf2cd1e483b0f8dbf6d7ddbf018c8ab6c6518","schema":1,"version":"2.0.0-alpha"})";
    std::uint64_t placed = 0;
    for (int i = 0; i < files; ++i) {
        const std::uint64_t share = total / files;
        // Each size falls between half and one and a half times the average share, drawn from the
        // state the previous file left behind. For 2 GiB the share is 715,827 bytes, so sizes run
        // from 357,913 to 1,073,739. The last file takes whatever remains, and the cap on the next
        // line keeps the sum at exactly total, even if late files end up empty. The share is also
        // a divisor, so total must be at least 3,000.
        std::uint64_t size = i + 1 == files ? total - placed : share / 2 + state % share;
        size = std::min(size, total - placed);
        placed += size;
        write(app / ("Contents/Resources/Data" + std::to_string(i % 30)) / ("file" + std::to_string(i) + ".bin"), size,
              state);
    }
    const auto key = bwd::SecretKey::read(fs::path(bwd::settings::devKeyDirectory) / "release.key");
    // Sealing comes last, once every file of the app is in place.
    bwd::writeSeal(app, key);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: install_bench SCRATCH [GiB]\n");
        return 2;
    }
    const fs::path scratch = argv[1];
    const double gib = argc > 2 ? std::atof(argv[2]) : 2.0;
    const fs::path app = scratch / "source/Brinewood Remastered.app";
    const fs::path cache = scratch / "Downloads";
    const fs::path image = scratch / "download.dmg";
    std::printf("making the sample: 3,000 files, %.1f GiB, and its installer image ...\n", gib);
    std::fflush(stdout);
    makeApp(app, static_cast<std::uint64_t>(gib * (1ull << 30)));
    bwd::writeInstallerImage(app, "Brinewood Remastered.app", image);
    fs::remove_all(scratch / "source");
    const std::string digest = bwd::hashFile(image);
    const nlohmann::json release = {{"sha256", digest},
                                    {"bytes", fs::file_size(image)},
                                    {"revision", "4accf2cd1e483b0f8dbf6d7ddbf018c8ab6c6518"},
                                    {"version", "2.0.0-alpha"},
                                    {"archive_root", "Brinewood Remastered.app"},
                                    {"max_installed_bytes", 25769803776ull}};
    fs::create_directories(cache);
    // Both paths lie under the scratch folder, so the image is normally moved without copying its
    // data.
    fs::rename(image, cache / (digest + ".installer"));

    // Both contenders start with the image in the page cache and nothing to flush.
    shell("sync; cat " + quoted(cache / (digest + ".installer")) + " > /dev/null");
    auto start = Clock::now();
    shell("openssl dgst -sha256 " + quoted(cache / (digest + ".installer")) + " > /dev/null");
    const double reference = since(start);
    shell("sync; cat " + quoted(cache / (digest + ".installer")) + " > /dev/null");

    // The installation in a child, so that its peak memory is its own.
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return 1;
    // Output still buffered here would be copied into the child and could then be printed twice.
    std::fflush(nullptr);
    // If the fork fails, pid is -1 and control takes the parent's path: the read below finds the
    // pipe closed and the program returns 1.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        const fs::path target = scratch / "Games/Brinewood Remastered.app";
        fs::create_directories(bwd::stateDirectory(target));
        std::map<std::string, double> marks;
        const auto begin = Clock::now();
        const bwd::TextProgress progress = [&](const std::string& text) {
            // Only the first report of each step counts, timed from the start of the installation.
            // The texts must match those the installer reports letter for letter.
            for (const char* step : {"Opening game installer...", "Verifying installation...", "Finishing installation..."})
                if (text == step && !marks.count(step)) marks[step] = since(begin);
        };
        try {
            bwd::installFromArchive(target, bwd::stateDirectory(target), release, "https://127.0.0.1:1/unused", progress,
                                    cache, false);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "installation failed: %s\n", e.what());
            // Leaving without writing to the pipe is what tells the parent that there are no times
            // to print.
            _exit(1);
        }
        // A step that was never reported reads as 0 here, because the map's index operator inserts
        // a zero. The four doubles are small enough for the pipe to take them in one write before
        // the parent reads.
        const double times[4] = {marks["Opening game installer..."], marks["Verifying installation..."],
                                 marks["Finishing installation..."], since(begin)};
        ::write(pipeFds[1], times, sizeof times);
        _exit(0);
    }
    ::close(pipeFds[1]);
    double times[4] = {-1, -1, -1, -1};
    // Blocks until the child has written its times or has gone. The parent's own write end has to
    // be closed first; otherwise a child that failed would leave this read waiting forever instead
    // of giving it end of file.
    const bool got = ::read(pipeFds[0], times, sizeof times) == sizeof times;
    ::close(pipeFds[0]);
    // wait4 reports the usage of this one child, so the memory the parent used to build the sample
    // image is not counted through the parent's own peak.
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;

    std::printf("openssl dgst -sha256 of the image   %7.2f s\n", reference);
    std::printf("installation from the cached image  %7.2f s\n", times[3]);
    // The marks are times since the start, so each step is the difference of two neighbours. Marks
    // of 1.0, 4.0 and 6.0 with an end at 6.5 print as 1.0, 3.0, 2.0 and 0.5, which add up to the
    // total.
    std::printf("  steps: cache check %.2f s, unpack + place %.2f s, identity and seal %.2f s, switch (flush) %.2f s\n",
                times[0], times[1] - times[0], times[2] - times[1], times[3] - times[2]);
    // Linux gives ru_maxrss in KiB, so 524,288 prints as 512.0 MiB.
    std::printf("  peak memory %.1f MiB\n", usage.ru_maxrss / 1024.0);
    // This is a ratio of times, so lower is better: 4.5 s against 1.5 s prints 3.00x. The goal is
    // only printed; missing it does not change the exit status.
    std::printf("ratio installation / openssl: %.2fx (goal <= 4x)\n", times[3] / reference);
    return 0;
}
