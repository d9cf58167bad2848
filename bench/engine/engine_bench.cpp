// The engine against plain tools on the same data, in one run:
//  update: plan + stage (with its verification) of an update of a 2 GiB sample game
//          of about 3,000 files, 10% of its bytes changed and already in the download
//          cache, against one pass of `openssl dgst -sha256` over the same files.
//  small:  staging a first installation of 30,000 files of 4-64 KiB from the cache
//          against `cp -a` of the same tree followed by one `sync`.
// Every contender starts with its input in the page cache and after a `sync`, so no
// one pays for another's writes. Prints times, ratios and the engine's peak memory.
//   engine_bench SCRATCH [update|small|all] [small file count]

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
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/plan.hpp"
#include "engine/stage.hpp"
#include "engine/verify_tree.hpp"
#include "fs/copy.hpp"
#include "fs/hash.hpp"
#include "net/download_cache.hpp"

namespace fs = std::filesystem;

namespace {

struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        return state;
    }
};

void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

double seconds(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

std::string content(std::uint64_t size, Random& random) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
        const std::uint64_t word = random.next();
        std::memcpy(&data[i], &word, 8);
    }
    return data;
}

void write(const fs::path& file, const std::string& data) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

nlohmann::json manifestOf(const nlohmann::json& files) {
    return {{"schema", 1}, {"protocol", 1}, {"platform", "macos"}, {"architecture", "arm64"},
            {"revision", std::string(40, 'b')}, {"sequence", 2}, {"minimum_os", "12.0"}, {"version", "2.0"},
            {"entrypoint", "Contents/MacOS/BWDGame"}, {"files", files}};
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

const bwd::ObtainBlob noDownloads = [](const std::string&, std::uint64_t, const fs::path&) {
    throw std::runtime_error("unexpected download");
};

void updateBenchmark(const fs::path& scratch) {
    constexpr int fileCount = 3000;
    constexpr std::uint64_t totalBytes = 2ull << 30;
    const fs::path root = scratch / "games/Game.app";
    const fs::path state = scratch / "games/.state";
    const fs::path cache = scratch / "Downloads";
    std::printf("making the sample: %d files, %.1f GiB ...\n", fileCount, totalBytes / double(1 << 30));
    Random random{0x9e3779b97f4a7c15ull};
    std::vector<double> weights(fileCount);
    double sum = 0;
    for (double& weight : weights) sum += weight = 0.1 + (random.next() % 1000) / 555.0;
    nlohmann::json files = nlohmann::json::array();
    std::vector<fs::path> sameFiles;  // one path per file of the new release, holding its content
    std::uint64_t changed = 0, placed = 0;
    for (int d = 0; d < 30; ++d) files.push_back({{"path", "Contents/Data" + std::to_string(d)}, {"type", "directory"}, {"mode", 0755}});
    for (int i = 0; i < fileCount; ++i) {
        const std::uint64_t size = i + 1 == fileCount ? totalBytes - placed
                                                      : static_cast<std::uint64_t>(totalBytes * weights[i] / sum);
        placed += size;
        const std::string rel = "Contents/Data" + std::to_string(i % 30) + "/file" + std::to_string(i) + ".bin";
        const std::string installed = content(size, random);
        write(root / rel, installed);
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
        files.push_back({{"path", rel}, {"type", "file"}, {"mode", 0644}, {"sha256", digest}, {"bytes", size}});
    }
    files.insert(files.begin(), nlohmann::json{{"path", "Contents"}, {"type", "directory"}, {"mode", 0755}});
    const nlohmann::json manifest = manifestOf(files);
    std::printf("changed: %.1f%% of the bytes\n", 100.0 * changed / totalBytes);

    const fs::path list = scratch / "files.txt";
    {
        std::ofstream out(list);
        for (const fs::path& file : sameFiles) out << file.string() << '\n';
    }
    shell("sync; xargs -a " + quoted(list) + " -d '\\n' cat > /dev/null");
    const double reference =
        seconds([&] { shell("xargs -a " + quoted(list) + " -d '\\n' openssl dgst -sha256 > /dev/null"); });

    shell("sync; xargs -a " + quoted(list) + " -d '\\n' cat > /dev/null");
    long peakKiB = 0;
    double planTime = 0;
    const double engine = engineRun(
        [&] {
            bwd::Plan plan;
            planTime = seconds([&] { plan = bwd::plan(root, manifest); });
            bwd::stage(root, manifest, plan, state, noDownloads, {}, cache);
            std::fprintf(stderr, "  plan %.2f s, reused %zu files\n", planTime, plan.reused.size());
        },
        peakKiB);
    std::printf("openssl dgst -sha256, one pass   %7.2f s\n", reference);
    std::printf("plan + stage + verify            %7.2f s   peak memory %.1f MiB\n", engine, peakKiB / 1024.0);
    std::printf("ratio (plan + stage + verify) / openssl: %.2fx (goal <= 3x)\n", engine / reference);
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
    nlohmann::json files = nlohmann::json::array();
    files.push_back({{"path", "Contents"}, {"type", "directory"}, {"mode", 0755}});
    for (int d = 0; d < 100; ++d)
        files.push_back({{"path", "Contents/D" + std::to_string(d)}, {"type", "directory"}, {"mode", 0755}});
    std::uint64_t total = 0;
    for (int i = 0; i < fileCount; ++i) {
        const std::uint64_t size = 4096 + random.next() % (60 * 1024 + 1);
        const std::string rel = "Contents/D" + std::to_string(i % 100) + "/f" + std::to_string(i);
        const std::string data = content(size, random);
        const std::string digest = bwd::sha256Hex(data);
        write(source / rel, data);
        write(cache / digest, data);
        total += size;
        files.push_back({{"path", rel}, {"type", "file"}, {"mode", 0644}, {"sha256", digest}, {"bytes", size}});
    }
    const nlohmann::json manifest = manifestOf(files);
    std::printf("total %.0f MiB\n", total / 1048576.0);

    fs::create_directories(root.parent_path());
    shell("sync; find " + quoted(source) + " -type f -exec cat {} + > /dev/null");
    const double reference = seconds([&] { shell("cp -a " + quoted(source) + " " + quoted(scratch / "small/copy") + " && sync"); });
    fs::remove_all(scratch / "small/copy");

    // Where staging's time goes, step by step as stage() takes them, and what placing
    // would cost with a flush per file instead of one flush of the file system.
    for (const bwd::Flush flush : {bwd::Flush::Later, bwd::Flush::Now}) {
        shell("sync; find " + quoted(cache) + " -type f -exec cat {} + > /dev/null");
        const fs::path phase = scratch / "small/phase";
        long ignored = 0;
        engineRun(
            [&] {
                double gather = seconds([&] {
                    for (const auto& entry : manifest["files"])
                        if (entry["type"] == "file")
                            bwd::cachedPayload(cache / entry["sha256"].get<std::string>(), entry["bytes"],
                                               entry["sha256"], {});
                });
                double place = seconds([&] {
                    for (const auto& entry : manifest["files"]) {
                        const fs::path target = phase / entry["path"].get<std::string>();
                        if (entry["type"] == "directory") {
                            fs::create_directories(target);
                            continue;
                        }
                        bwd::cloneOrCopy(cache / entry["sha256"].get<std::string>(), target, flush);
                        fs::permissions(target, fs::perms(0644), fs::perm_options::replace | fs::perm_options::nofollow);
                    }
                });
                double flushAll = seconds([&] { bwd::syncFileSystem(phase); });
                double verify = seconds([&] { bwd::verifyTree(phase, manifest); });
                if (flush == bwd::Flush::Later)
                    std::printf("  steps: cache check %.2f s, placing %.2f s, one syncfs %.2f s, verifyTree %.2f s\n",
                                gather, place, flushAll, verify);
                else
                    std::printf("  placing with an fsync per file instead: %.2f s (%.0f files/s)\n", place,
                                fileCount / place);
                std::fflush(stdout);
            },
            ignored);
        fs::remove_all(phase);
    }

    shell("sync; find " + quoted(cache) + " -type f -exec cat {} + > /dev/null");
    long peakKiB = 0;
    const double engine = engineRun(
        [&] { bwd::stage(root, manifest, bwd::plan(root, manifest), state, noDownloads, {}, cache); }, peakKiB);
    std::printf("cp -a + sync                     %7.2f s   %6.0f files/s\n", reference, fileCount / reference);
    std::printf("stage (with its verification)   %7.2f s   %6.0f files/s   peak memory %.1f MiB\n", engine,
                fileCount / engine, peakKiB / 1024.0);
    std::printf("ratio stage / (cp -a + sync) throughput: %.2fx (goal >= 0.8x)\n", reference / engine);
    fs::remove_all(scratch / "small");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: engine_bench SCRATCH [update|small|all] [small file count]\n");
        return 2;
    }
    const fs::path scratch = argv[1];
    const std::string which = argc > 2 ? argv[2] : "all";
    fs::create_directories(scratch);
    if (which == "update" || which == "all") updateBenchmark(scratch);
    if (which == "small" || which == "all") smallBenchmark(scratch, argc > 3 ? std::atoi(argv[3]) : 30000);
    return 0;
}
