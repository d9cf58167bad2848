// Publishing and the chunk cutter against their references, in one run:
//  publish: `bwd-publish publish` of v2 into a tree that holds v1 already, against
//           `tar -cf` of v2, both from the page cache after a `sync`. The sample is
//           shaped like a game's data: 2,000 files of 16 KiB to 1 MiB (half of
//           them text-like, half incompressible, about 1 GiB in all) and a 64 MiB pack;
//           v2 rewrites every 50th file, adds 64 files and changes 1 MiB in the
//           middle of the pack. Three rounds, each into a fresh copy of the tree
//           after v1 (hard links: publishing never writes into an existing file).
//  chunks:  16 seeded 64 MiB incompressible packs, each with 1 MiB of new bytes
//           written into its middle, cut before and after: the bytes and the
//           requests the change adds to a download (chunks not in the first cut),
//           and the chunks and manifest bytes of the whole pack.
//   publish_bench SCRATCH BWD_PUBLISH MAKE_SAMPLE_GAME [publish|chunks|all]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "bench_tools.hpp"
#include "fs/chunks.hpp"
#include "fs/hash.hpp"
#include "release/manifest.hpp"

namespace fs = std::filesystem;

namespace {

using bench::content;
using bench::median;
using bench::Random;
using bench::seconds;
using bench::shell;
using bench::write;

std::string shellWord(const fs::path& path) { return bench::quoted(path); }

// Lines of words from a small vocabulary: compresses about as well as a game's
// scripts and level descriptions.
std::string textContent(std::uint64_t size, Random& random) {
    static const char* words[] = {"brine", "wood", "harbour", "lantern", "tide", "rope", "gull", "keel",
                                  "mast",  "sail", "anchor",  "reef",    "cove", "salt", "fog",  "pier"};
    std::string data;
    data.reserve(size + 16);
    while (data.size() < size) {
        data += words[random.next() % 16];
        data += random.next() % 8 == 0 ? '\n' : ' ';
        if (random.next() % 5 == 0) data += std::to_string(random.next() % 10000);
    }
    data.resize(size);
    return data;
}

void publishBenchmark(const fs::path& scratch, const std::string& publish, const std::string& makeSample) {
    const fs::path v1 = scratch / "v1/Game.app";
    const fs::path v2 = scratch / "v2/Game.app";
    shell(shellWord(makeSample) + " " + shellWord(v1) + " --version 1.0 --files 0 >/dev/null");
    shell(shellWord(makeSample) + " " + shellWord(v2) + " --version 2.0 --files 0 >/dev/null");
    Random random{0x51ed270b27e3b1c5ull};
    std::uint64_t total = 0, changed = 0;
    for (int i = 0; i < 2000; ++i) {
        const std::uint64_t size = (16u << 10) + random.next() % (1u << 20);
        const std::string rel = "Contents/Resources/Data/d" + std::to_string(i % 40) + "/f" + std::to_string(i);
        const std::string data = i % 2 ? content(size, random) : textContent(size, random);
        write(v1 / rel, data);
        write(v2 / rel, i % 50 == 7 ? (i % 2 ? content(size, random) : textContent(size, random)) : data);
        total += size;
        if (i % 50 == 7) changed += size;
    }
    for (int i = 1; i <= 64; ++i) {
        write(v2 / ("Contents/Resources/Data/added/a" + std::to_string(i)), content(i * 8192, random));
        changed += i * 8192;
    }
    std::string pack = content(64u << 20, random);
    write(v1 / "Contents/Resources/pack.bin", pack);
    const std::string patch = content(1u << 20, random);
    pack.replace(32u << 20, patch.size(), patch);
    write(v2 / "Contents/Resources/pack.bin", pack);
    total += pack.size();
    changed += patch.size();
    std::printf("publish: v1 of %.0f MiB, v2 with %.1f MiB changed\n", total / 1048576.0, changed / 1048576.0);

    const fs::path afterV1 = scratch / "tree-v1";
    shell(shellWord(publish) + " publish " + shellWord(v1) + " --to " + shellWord(afterV1) + " >/dev/null");
    std::vector<double> ratios;
    for (int round = 1; round <= 3; ++round) {
        const fs::path tree = scratch / "tree";
        fs::remove_all(tree);
        fs::remove(scratch / "v2.tar");
        shell("cp -al " + shellWord(afterV1) + " " + shellWord(tree));
        shell("sync; find " + shellWord(v2) + " " + shellWord(tree) + " -type f -exec cat {} + > /dev/null");
        const double published = seconds([&] {
            shell(shellWord(publish) + " publish " + shellWord(v2) + " --to " + shellWord(tree) + " >/dev/null");
        });
        shell("sync; find " + shellWord(v2) + " -type f -exec cat {} + > /dev/null");
        const double tarred = seconds([&] {
            shell("tar -cf " + shellWord(scratch / "v2.tar") + " -C " + shellWord(v2.parent_path()) + " Game.app");
        });
        ratios.push_back(published / tarred);
        std::printf("  round %d: bwd-publish publish v2 after v1 %.2f s, tar -cf of v2 %.2f s: %.2fx\n", round,
                    published, tarred, published / tarred);
        std::fflush(stdout);
    }
    std::printf("ratio publishing v2 after v1 / tar -cf of v2, median of 3: %.2fx (goal <= 2.0x)\n", median(ratios));
    fs::remove_all(scratch / "v1");
    fs::remove_all(scratch / "v2");
    fs::remove_all(scratch / "tree");
    fs::remove_all(afterV1);
    fs::remove(scratch / "v2.tar");
}

// The cutter's chunks of bytes held in memory, as `eachChunk` cuts a file.
std::vector<std::string_view> cut(const std::string& bytes) {
    std::vector<std::string_view> chunks;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = bwd::chunkLength(reinterpret_cast<const unsigned char*>(bytes.data()) + at,
                                                    bytes.size() - at, /*last=*/true);
        chunks.emplace_back(bytes.data() + at, length);
        at += length;
    }
    return chunks;
}

void chunksBenchmark() {
    constexpr int packs = 16;
    std::vector<double> added;
    std::vector<double> requests;
    double chunks = 0, manifest = 0;
    for (int seed = 1; seed <= packs; ++seed) {
        Random random{0x9e3779b97f4a7c15ull * seed};
        const std::string before = content(64u << 20, random);
        std::string after = before;
        const std::string patch = content(1u << 20, random);
        after.replace(32u << 20, patch.size(), patch);
        std::set<std::string> old;
        for (std::string_view chunk : cut(before)) old.insert(bwd::sha256Hex(chunk));
        bwd::ManifestEntry entry;
        entry.path = "Contents/Resources/pack.bin";
        entry.mode = 0644;
        entry.bytes = after.size();
        entry.sha256 = bwd::sha256Hex(after);
        std::uint64_t newBytes = 0, newChunks = 0;
        for (std::string_view chunk : cut(after)) {
            const std::string digest = bwd::sha256Hex(chunk);
            if (!old.count(digest)) newBytes += chunk.size(), ++newChunks;
            entry.chunks.push_back({digest, chunk.size(), std::nullopt});
        }
        added.push_back(newBytes / 1048576.0);
        requests.push_back(static_cast<double>(newChunks));
        chunks += entry.chunks.size();
        manifest += bwd::entryJson(entry).dump().size();
    }
    std::printf("chunks: a 1 MiB change in the middle of a 64 MiB incompressible pack, %d seeded packs, chunks of "
                "%zu KiB to %zu KiB, cut points once in 2^18 bytes past the least:\n",
                packs, bwd::minChunkBytes >> 10, bwd::longestCutBytes >> 10);
    std::printf("  whole pack: %.1f chunks (requests), %.1f KiB of manifest\n", chunks / packs,
                manifest / packs / 1024);
    std::printf("  added by the change: median %.2f MiB, most %.2f MiB (goal <= 4 MiB); new chunks: median %.0f, "
                "most %.0f\n",
                median(added), *std::max_element(added.begin(), added.end()), median(requests),
                *std::max_element(requests.begin(), requests.end()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: publish_bench SCRATCH BWD_PUBLISH MAKE_SAMPLE_GAME [publish|chunks|all]\n");
        return 2;
    }
    const fs::path scratch = argv[1];
    const std::string which = argc > 4 ? argv[4] : "all";
    fs::create_directories(scratch);
    if (which == "chunks" || which == "all") chunksBenchmark();
    if (which == "publish" || which == "all") publishBenchmark(scratch, argv[2], argv[3]);
    return 0;
}
