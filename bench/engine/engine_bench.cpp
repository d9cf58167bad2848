// The engine against plain tools on the same data, in one run:
//  update: plan + stage (with its verification) of an update of a 2 GiB sample game
//          of about 3,000 files, 10% of its bytes changed and already in the download
//          cache, against one pass of `openssl dgst -sha256` over the same files.
//          The installation has the record of its files that the switch which
//          installed it leaves, so the plan hashes only what changed since; each
//          round also counts the hash passes over the new tree (bytes hashed by the
//          plan and staging over the tree's bytes).
//  small:  staging a first installation of 30,000 files of 4-64 KiB from the cache
//          against `cp -a` of the same tree followed by one `sync`.
//  repair: checking an intact 2 GiB installation of 3,000 files against its own
//          release, then checking and repairing it with 1% of its files damaged
//          (their contents in the download cache), against one pass of
//          `openssl dgst -sha256` over the same files.
// Every contender starts with its input in the page cache and after a `sync`, so no
// one pays for another's writes. Each comparison runs three rounds (the machines are
// noisy) and prints every round's ratio and their median, and the engine's peak
// memory.
//   engine_bench SCRATCH [update|small|repair|all] [small file count]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <algorithm>

#include "bench_tools.hpp"
#include "engine/contents.hpp"
#include "engine/file_record.hpp"
#include "engine/plan.hpp"
#include "engine/repair.hpp"
#include "engine/stage.hpp"
#include "fs/chunks.hpp"
#include "fs/file_stamp.hpp"
#include "fs/hash.hpp"

namespace fs = std::filesystem;

namespace {

using bench::content;
using bench::median;
using bench::quoted;
using bench::Random;
using bench::seconds;
using bench::shell;
using bench::write;

constexpr int rounds = 3;

bwd::ManifestEntry folder(std::string path) {
    bwd::ManifestEntry entry;
    entry.path = std::move(path);
    entry.type = bwd::EntryType::Directory;
    entry.mode = 0755;
    return entry;
}

bwd::ManifestEntry file(std::string path, std::string sha256, std::uint64_t bytes) {
    bwd::ManifestEntry entry;
    entry.path = std::move(path);
    entry.mode = 0644;
    entry.sha256 = std::move(sha256);
    entry.bytes = bytes;
    return entry;
}

// Runs the engine's part in a child so that its peak memory is its own.
double engineRun(const std::function<void()>& run, long& peakKiB) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) std::exit(1);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        double elapsed = 0;
        try {
            elapsed = seconds(run);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "engine failed: %s\n", e.what());
            _exit(1);
        }
        ::write(pipeFds[1], &elapsed, sizeof elapsed);
        _exit(0);
    }
    ::close(pipeFds[1]);
    double elapsed = -1;
    if (::read(pipeFds[0], &elapsed, sizeof elapsed) != sizeof elapsed) elapsed = -1;
    ::close(pipeFds[0]);
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || elapsed < 0) std::exit(1);
    peakKiB = usage.ru_maxrss;
    return elapsed;
}

const bwd::ObtainBlob noDownloads = [](const bwd::PendingDownload&) {
    throw std::runtime_error("unexpected download");
};

// The large sample's shape: a game app's Contents with 30 data folders, and
// fileCount files of uneven sizes (drawn from random) that add up to totalBytes.
struct SampleFile {
    std::string path;
    std::uint64_t bytes = 0;
};
struct SampleShape {
    std::vector<bwd::ManifestEntry> folders;
    std::vector<SampleFile> files;
};
SampleShape sampleShape(int fileCount, std::uint64_t totalBytes, Random& random) {
    std::printf("making the sample: %d files, %.1f GiB ...\n", fileCount, totalBytes / double(1 << 30));
    std::vector<double> weights(fileCount);
    double sum = 0;
    for (double& weight : weights) sum += weight = 0.1 + (random.next() % 1000) / 555.0;
    SampleShape shape{{folder("Contents")}, {}};
    for (int d = 0; d < 30; ++d) shape.folders.push_back(folder("Contents/Data" + std::to_string(d)));
    std::uint64_t placed = 0;
    for (int i = 0; i < fileCount; ++i) {
        const std::uint64_t size = i + 1 == fileCount ? totalBytes - placed
                                                      : static_cast<std::uint64_t>(totalBytes * weights[i] / sum);
        placed += size;
        shape.files.push_back({"Contents/Data" + std::to_string(i % 30) + "/file" + std::to_string(i) + ".bin", size});
    }
    return shape;
}

void updateBenchmark(const fs::path& scratch) {
    constexpr int fileCount = 3000;
    constexpr std::uint64_t totalBytes = 2ull << 30;
    const fs::path root = scratch / "games/Game.app";
    const fs::path state = scratch / "games/.state";
    const fs::path cache = scratch / "Downloads";
    Random random{0x9e3779b97f4a7c15ull};
    const SampleShape shape = sampleShape(fileCount, totalBytes, random);
    std::vector<bwd::ManifestEntry> files = shape.folders;
    std::vector<fs::path> sameFiles;  // one path per file of the new release, holding its content
    std::vector<std::string> installedDigests;
    std::uint64_t changed = 0;
    for (std::size_t i = 0; i < shape.files.size(); ++i) {
        const auto& [rel, size] = shape.files[i];
        const std::string installed = content(size, random);
        write(root / rel, installed);
        installedDigests.push_back(bwd::sha256Hex(installed));
        std::string released = installed;
        if (i % 10 == 3) {  // a tenth of the files, same sizes, new bytes
            released = content(size, random);
            changed += size;
        }
        const std::string digest = bwd::sha256Hex(released);
        if (released != installed) {
            write(cache / digest, released);
            sameFiles.push_back(cache / digest);
        } else {
            sameFiles.push_back(root / rel);
        }
        files.push_back(file(rel, digest, size));
    }
    std::printf("changed: %.1f%% of the bytes\n", 100.0 * changed / totalBytes);

    const fs::path list = scratch / "files.txt";
    {
        std::ofstream out(list);
        for (const fs::path& same : sameFiles) out << same.string() << '\n';
    }
    // The installation's record of its files, as the switch that installed it
    // leaves it: the plan hashes only what changed since.
    bwd::FileRecord record;
    for (std::size_t i = 0; i < shape.files.size(); ++i) {
        const std::string& rel = shape.files[i].path;
        if (const auto stamp = bwd::regularFileStamp(root / rel)) record[rel] = {installedDigests[i], *stamp};
    }
    std::vector<double> ratios;
    long peakKiB = 0;
    for (int round = 1; round <= rounds; ++round) {
        shell("sync; xargs -a " + quoted(list) + " -d '\\n' cat > /dev/null");
        const double reference = seconds(
            [&] { shell("xargs -a " + quoted(list) + " -d '\\n' openssl dgst -sha256 > /dev/null"); });

        bwd::removeTree(state);
        shell("sync; xargs -a " + quoted(list) + " -d '\\n' cat > /dev/null");
        long roundPeak = 0;
        const double engine = engineRun(
            [&] {
                bwd::Plan plan;
                const std::uint64_t hashedBefore = bwd::bytesHashed();
                const double planTime = seconds([&] { plan = bwd::plan(root, files, {}, record); });
                const std::uint64_t planHashed = bwd::bytesHashed() - hashedBefore;
                const double stageTime =
                    seconds([&] { bwd::stage(root, files, plan, state, noDownloads, {}, cache); });
                const std::uint64_t hashed = bwd::bytesHashed() - hashedBefore;
                std::printf("  round %d: plan %.2f s (%zu files reused), stage %.2f s; hash passes over the new "
                            "tree %.2f (plan %.2f)\n",
                            round, planTime, plan.reused.size(), stageTime, double(hashed) / totalBytes,
                            double(planHashed) / totalBytes);
                std::fflush(stdout);
            },
            roundPeak);
        peakKiB = std::max(peakKiB, roundPeak);
        ratios.push_back(engine / reference);
        std::printf("  round %d: openssl dgst -sha256 %.2f s, plan + stage + verify %.2f s: %.2fx\n", round, reference,
                    engine, engine / reference);
    }
    std::printf("ratio (plan + stage + verify) / openssl, median of %d: %.2fx (goal <= 1.5x on ext4, <= 1.1x "
                "with clones); peak memory %.1f MiB (goal < 32 MiB)\n",
                rounds, median(ratios), peakKiB / 1024.0);
    fs::remove_all(scratch / "games");
    fs::remove_all(cache);
}

void smallBenchmark(const fs::path& scratch, int fileCount) {
    const fs::path source = scratch / "small/source";
    const fs::path cache = scratch / "small/Downloads";
    const fs::path root = scratch / "small/games/Game.app";
    const fs::path state = scratch / "small/games/.state";
    std::printf("making %d files of 4-64 KiB ...\n", fileCount);
    Random random{0x2545f4914f6cdd1dull};
    std::vector<bwd::ManifestEntry> files{folder("Contents")};
    for (int d = 0; d < 100; ++d) files.push_back(folder("Contents/D" + std::to_string(d)));
    std::uint64_t total = 0;
    for (int i = 0; i < fileCount; ++i) {
        const std::uint64_t size = 4096 + random.next() % (60 * 1024 + 1);
        const std::string rel = "Contents/D" + std::to_string(i % 100) + "/f" + std::to_string(i);
        const std::string data = content(size, random);
        const std::string digest = bwd::sha256Hex(data);
        write(source / rel, data);
        write(cache / digest, data);
        total += size;
        files.push_back(file(rel, digest, size));
    }
    std::printf("total %.0f MiB\n", total / 1048576.0);
    fs::create_directories(root.parent_path());

    std::vector<double> ratios;
    long peakKiB = 0;
    for (int round = 1; round <= rounds; ++round) {
        shell("sync; find " + quoted(source) + " -type f -exec cat {} + > /dev/null");
        const double reference = seconds(
            [&] { shell("cp -a " + quoted(source) + " " + quoted(scratch / "small/copy") + " && sync"); });
        fs::remove_all(scratch / "small/copy");

        bwd::removeTree(state);
        shell("sync; find " + quoted(cache) + " -type f -exec cat {} + > /dev/null");
        long roundPeak = 0;
        const double engine =
            engineRun([&] { bwd::stage(root, files, bwd::plan(root, files), state, noDownloads, {}, cache); },
                      roundPeak);
        peakKiB = std::max(peakKiB, roundPeak);
        ratios.push_back(reference / engine);
        std::printf("  round %d: cp -a + sync %.2f s (%.0f files/s), stage with its verification %.2f s (%.0f "
                    "files/s): %.2fx\n",
                    round, reference, fileCount / reference, engine, fileCount / engine, reference / engine);
        std::fflush(stdout);
    }
    std::printf("ratio stage / (cp -a + sync) throughput, median of %d: %.2fx (goal >= 1.0x); peak memory %.1f "
                "MiB\n",
                rounds, median(ratios), peakKiB / 1024.0);
    fs::remove_all(scratch / "small");
}

void repairBenchmark(const fs::path& scratch) {
    constexpr int fileCount = 3000;
    constexpr std::uint64_t totalBytes = 2ull << 30;
    const fs::path root = scratch / "repair/Game.app";
    const fs::path state = scratch / "repair/.state";
    const fs::path cache = scratch / "repair/Downloads";
    Random random{0x7f4a7c159e3779b9ull};
    const SampleShape shape = sampleShape(fileCount, totalBytes, random);
    std::vector<bwd::ManifestEntry> files = shape.folders;
    for (const auto& [rel, size] : shape.files) {
        const std::string data = content(size, random);
        write(root / rel, data);
        files.push_back(file(rel, bwd::sha256Hex(data), size));
    }
    const fs::path list = scratch / "repair-files.txt";
    {
        std::ofstream out(list);
        for (const bwd::ManifestEntry& entry : files)
            if (entry.type == bwd::EntryType::File) out << (root / entry.path).string() << '\n';
    }
    const nlohmann::json header{{"sequence", 1}, {"revision", std::string(40, 'a')}};
    // 1% of the files lose one byte in the middle; their contents wait in the cache
    // as a finished download would leave them.
    const auto damage = [&] {
        for (std::size_t i = 31; i < files.size(); i += 100) {
            const fs::path path = root / files[i].path;
            // A repair links a content from the cache into the game, as staging does:
            // the cache's copy goes first, or the copy would be of the file onto itself.
            fs::remove(cache / files[i].sha256);
            fs::copy_file(path, cache / files[i].sha256);
            std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
            out.seekp(static_cast<std::streamoff>(files[i].bytes / 2));
            out.put('\x5a');
        }
    };
    fs::create_directories(cache);

    std::vector<double> checkRatios, repairRatios;
    long peakKiB = 0;
    for (int round = 1; round <= rounds; ++round) {
        shell("sync; xargs -a " + quoted(list) + " -d '\\n' cat > /dev/null");
        const double reference = seconds(
            [&] { shell("xargs -a " + quoted(list) + " -d '\\n' openssl dgst -sha256 > /dev/null"); });
        long roundPeak = 0;
        const double check = engineRun(
            [&] {
                if (!bwd::findDamage(root, files, bwd::plan(root, files)).intact()) throw std::runtime_error("damaged");
            },
            roundPeak);
        damage();
        shell("sync; xargs -a " + quoted(list) + " -d '\\n' cat > /dev/null");
        const double repair = engineRun(
            [&] {
                const bwd::Damage found = bwd::findDamage(root, files, bwd::plan(root, files));
                bwd::repair(root, files, found, header, state, noDownloads, {}, cache);
            },
            roundPeak);
        peakKiB = std::max(peakKiB, roundPeak);
        checkRatios.push_back(check / reference);
        repairRatios.push_back(repair / reference);
        std::printf("  round %d: openssl dgst -sha256 %.2f s, check %.2f s: %.2fx, check + repair of 1%% %.2f s: "
                    "%.2fx\n",
                    round, reference, check, check / reference, repair, repair / reference);
        std::fflush(stdout);
    }
    std::printf("ratio check / openssl, median of %d: %.2fx (goal <= 1.2x); check + repair of 1%% / openssl: %.2fx; "
                "peak memory %.1f MiB\n",
                rounds, median(checkRatios), median(repairRatios), peakKiB / 1024.0);
    fs::remove_all(scratch / "repair");
}

// One flipped byte in a 1 GiB file that the release lists in chunks: the question
// and the repair both come to the chunks around it, not the file.
void chunkedRepairBenchmark(const fs::path& scratch) {
    constexpr std::uint64_t totalBytes = 1ull << 30;
    const fs::path base = scratch / "chunked";
    const fs::path root = base / "Game.app";
    const fs::path state = base / ".state";
    const fs::path cache = base / "Downloads";
    const fs::path published = base / "published.bin";
    Random random{0x2545f4914f6cdd1dull};
    {
        fs::create_directories(base);
        std::ofstream out(published, std::ios::binary | std::ios::trunc);
        for (std::uint64_t done = 0; done < totalBytes; done += 64ull << 20) {
            const std::string piece = content(64ull << 20, random);
            out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        }
    }
    std::vector<bwd::ManifestEntry> files = {folder("Contents"),
                                             file("Contents/pack.bin", bwd::hashFile(published), totalBytes)};
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> ranges;
    bwd::eachChunk(published, [&](std::uint64_t offset, std::string_view bytes) {
        const std::string digest = bwd::sha256Hex(bytes);
        files[1].chunks.push_back({digest, bytes.size(), std::nullopt});
        ranges.emplace(digest, std::pair{offset, std::uint64_t{bytes.size()}});
    });
    fs::create_directories(root / "Contents");
    fs::copy_file(published, root / "Contents/pack.bin");
    {
        std::fstream out(root / "Contents/pack.bin", std::ios::in | std::ios::out | std::ios::binary);
        out.seekg(static_cast<std::streamoff>(totalBytes / 2));
        const char byte = static_cast<char>(out.get());
        out.seekp(static_cast<std::streamoff>(totalBytes / 2));
        out.put(static_cast<char>(byte ^ 0x5a));
    }
    std::uint64_t fetched = 0;
    // The service: each chunk as the publisher cut it.
    const bwd::ObtainBlob fromService = [&](const bwd::PendingDownload& payload) {
        const auto [offset, size] = ranges.at(payload.digest);
        std::string bytes(size, '\0');
        std::ifstream in(published, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(bytes.data(), static_cast<std::streamsize>(size));
        write(payload.path, bytes);
        fetched += payload.wireSize();
    };
    const nlohmann::json header{{"sequence", 1}, {"revision", std::string(40, 'a')}};
    std::uint64_t asked = 0;
    shell("sync");
    // In this process, not a child's: the figures are counted here.
    const double took = seconds([&] {
        const bwd::Damage found = bwd::findDamage(root, files, bwd::plan(root, files));
        asked = bwd::downloadSize(files, found.plan, state, cache);
        bwd::repair(root, files, found, header, state, fromService, {}, cache);
    });
    const bool repaired = bwd::hashFile(root / "Contents/pack.bin") == files[1].sha256;
    std::printf("one flipped byte in a 1 GiB chunked file: asked %.2f MiB, downloaded %.2f MiB (goal <= 4 MiB), "
                "check + repair %.2f s, %s\n",
                static_cast<double>(asked) / 1048576.0, static_cast<double>(fetched) / 1048576.0, took,
                repaired ? "repaired" : "NOT REPAIRED");
    fs::remove_all(base);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: engine_bench SCRATCH [update|small|repair|all] [small file count]\n");
        return 2;
    }
    const fs::path scratch = argv[1];
    const std::string which = argc > 2 ? argv[2] : "all";
    fs::create_directories(scratch);
    if (which == "update" || which == "all") updateBenchmark(scratch);
    if (which == "small" || which == "all") smallBenchmark(scratch, argc > 3 ? std::atoi(argv[3]) : 30000);
    if (which == "repair" || which == "all") {
        repairBenchmark(scratch);
        chunkedRepairBenchmark(scratch);
    }
    return 0;
}
