/*
 * Header-only helpers that keep no state of their own: the caller owns the generator, so the same
 * seed and order of calls give the same data.
 */
#pragma once

// What the engine's benchmarks share: seeded contents, files, shell steps and their
// timing, and the median of the rounds.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// A xorshift generator: the seed must not be zero, since shifts and xors would keep it zero.
struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        return state;
    }
};

inline void shell(const std::string& command) {
    // A failed step ends the process, so its time never enters a ratio.
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

inline double seconds(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// Incompressible bytes.
inline std::string content(std::uint64_t size, Random& random) {
    std::string data(size, '\0');
    // Only whole words are filled: 4099 bytes take 512 words and keep 3 zero bytes at the end.
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
        const std::uint64_t word = random.next();
        std::memcpy(&data[i], &word, 8);
    }
    return data;
}

inline void write(const std::filesystem::path& file, const std::string& data) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    // Needs at least one value; three give index 1, an even count the upper middle one.
    return values[values.size() / 2];
}

}  // namespace bench
