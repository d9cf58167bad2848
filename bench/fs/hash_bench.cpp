// hashFile against `openssl dgst -sha256` and `sha256sum` on the same file, with
// the file in the page cache for every contender. Prints the best of three runs of
// each and the throughput ratios.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fs/hash.hpp"

namespace fs = std::filesystem;

namespace {

// Keeps the shortest of three runs, the one least disturbed by other work on the machine.
double bestSeconds(const std::function<void()>& run) {
    double best = 1e300;
    for (int i = 0; i < 3; ++i) {
        auto start = std::chrono::steady_clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// A failing command ends the whole benchmark, so a missing tool cannot pass for a very fast
// contender. The exit also skips the removal at the end of main.
void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

void makeFile(const fs::path& file, std::uint64_t size) {
    // Only the size is compared: a file left half written by an earlier run is made again, one of
    // full size is reused.
    if (fs::exists(file) && fs::file_size(file) == size) return;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::vector<char> block(1 << 20);
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    // Writes whole blocks of 1 MiB, so size should be a multiple of that: 1 GiB takes 1,024
    // blocks, while 1.5 MiB would come out as 2 MiB.
    for (std::uint64_t written = 0; written < size; written += block.size()) {
        for (auto& byte : block) {
            // Xorshift never leaves zero, so the state must start non-zero; the fixed start gives
            // the same bytes on every run.
            state ^= state << 13, state ^= state >> 7, state ^= state << 17;
            byte = static_cast<char>(state);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    const std::uint64_t size = 1ull << 30;
    fs::create_directories(dir);
    const fs::path file = dir / "hash-bench-1GiB.bin";
    makeFile(file, size);
    const std::string quoted = "'" + file.string() + "'";
    shell("cat " + quoted + " > /dev/null");  // into the page cache for every contender

    std::string digest;
    const double ours = bestSeconds([&] { digest = bwd::hashFile(file, [](const std::string&) {}); });
    const double openssl = bestSeconds([&] { shell("openssl dgst -sha256 " + quoted + " > /dev/null"); });
    const double sha256sum = bestSeconds([&] { shell("sha256sum " + quoted + " > /dev/null"); });

    const double gib = static_cast<double>(size) / (1 << 30);
    std::printf("hashFile             %6.3f s  %6.2f GiB/s\n", ours, gib / ours);
    std::printf("openssl dgst -sha256 %6.3f s  %6.2f GiB/s\n", openssl, gib / openssl);
    std::printf("sha256sum            %6.3f s  %6.2f GiB/s\n", sha256sum, gib / sha256sum);
    // Both read the same bytes, so the throughput ratio is the times inverted: openssl at 1.0 s
    // against hashFile at 0.8 s prints 1.25x.
    std::printf("ratio hashFile / openssl dgst: %.2fx (goal >= 0.90x)\n", openssl / ours);
    std::printf("ratio hashFile / sha256sum:    %.2fx\n", sha256sum / ours);
    fs::remove(file);
    return 0;
}
