// downloadBatch against curl, both fetching the same blobs from the local update
// service in the same run: many small blobs (curl --parallel --parallel-max 8, one
// process reusing its connections) and one large blob (a plain curl download).
// Prints each time and the throughput ratio downloadBatch / curl.
//
//   net_download_bench SERVICE_DIR BASE_URL CA_FILE SCRATCH [--large]
#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fs/hash.hpp"
#include "net/download.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Blob {
    std::string digest;
    std::uint64_t size;
};

// Writes `size` pseudo-random bytes and publishes them under their digest.
Blob publish(const fs::path& blobs, std::uint64_t size, std::uint64_t seed) {
    const fs::path tmp = blobs / ("tmp-" + std::to_string(seed));
    std::mt19937_64 random(seed);
    std::vector<std::uint64_t> chunk(1 << 17);
    bwd::Sha256 hash;
    {
        std::ofstream out(tmp, std::ios::binary);
        for (std::uint64_t done = 0; done < size;) {
            for (auto& word : chunk) word = random();
            const std::uint64_t n = std::min<std::uint64_t>(size - done, chunk.size() * sizeof chunk[0]);
            out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
            hash.update(chunk.data(), n);
            done += n;
        }
    }
    Blob blob{hash.finishHex(), size};
    fs::rename(tmp, blobs / blob.digest);
    return blob;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Processor seconds (user + system) used so far by this process or by its finished children.
double cpuSeconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    auto value = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return value(usage.ru_utime) + value(usage.ru_stime);
}

// Processor time of the last measured run of each side, printed beside the wall time.
double lastCurlCpu = 0;
double lastOursCpu = 0;

int run(const std::string& command) { return std::system(command.c_str()); }

// The best of a few runs of each side, taken in turns so that both see the same
// moments of a shared machine; the quickest run is the one least disturbed.
template <typename Curl, typename Ours>
std::pair<double, double> best(int runs, Curl&& curl, Ours&& ours) {
    double fastestCurl = 1e30, fastestOurs = 1e30, curlCpu = 0, oursCpu = 0;
    for (int i = 0; i < runs; ++i) {
        const double c = curl();
        if (c < fastestCurl) fastestCurl = c, curlCpu = lastCurlCpu;
        const double o = ours();
        if (o < fastestOurs) fastestOurs = o, oursCpu = lastOursCpu;
    }
    lastCurlCpu = curlCpu;
    lastOursCpu = oursCpu;
    return {fastestCurl, fastestOurs};
}

double timeCurl(const std::string& arguments) {
    const double cpu = cpuSeconds(RUSAGE_CHILDREN);
    const auto start = Clock::now();
    if (run("curl -sS --no-progress-meter --fail " + arguments) != 0) {
        std::fprintf(stderr, "curl failed\n");
        std::exit(1);
    }
    const double elapsed = seconds(Clock::now() - start);
    lastCurlCpu = cpuSeconds(RUSAGE_CHILDREN) - cpu;
    return elapsed;
}

double timeBatch(const std::string& base, const std::vector<Blob>& blobs, const fs::path& cache) {
    fs::remove_all(cache);
    fs::create_directories(cache);
    std::vector<bwd::PendingDownload> downloads;
    for (const Blob& blob : blobs) downloads.push_back({blob.digest, blob.size, cache / blob.digest});
    const double cpu = cpuSeconds(RUSAGE_SELF);
    const auto start = Clock::now();
    bwd::downloadBatch(base, downloads, {});
    const double elapsed = seconds(Clock::now() - start);
    lastOursCpu = cpuSeconds(RUSAGE_SELF) - cpu;
    fs::remove_all(cache);
    return elapsed;
}

void compare(const char* name, const std::vector<Blob>& blobs, double curlSeconds, double oursSeconds) {
    std::uint64_t bytes = 0;
    for (const Blob& blob : blobs) bytes += blob.size;
    const double mib = static_cast<double>(bytes) / 1048576.0;
    std::printf("%-22s curl %6.3f s (%6.1f MiB/s, cpu %5.2f s)   downloadBatch %6.3f s (%6.1f MiB/s, cpu %5.2f s)"
                "   ratio %.2fx\n",
                name, curlSeconds, mib / curlSeconds, lastCurlCpu, oursSeconds, mib / oursSeconds, lastOursCpu,
                curlSeconds / oursSeconds);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s SERVICE_DIR BASE_URL CA_FILE SCRATCH [--large]\n", argv[0]);
        return 2;
    }
    curl_global_init(CURL_GLOBAL_ALL);
    const fs::path tree = fs::path(argv[1]) / "www" / "bench-net";
    const std::string base = std::string(argv[2]) + "/bench-net";
    const std::string ca = argv[3];
    const fs::path scratch = argv[4];
    const bool large = argc > 5 && std::string(argv[5]) == "--large";
    const fs::path blobsDir = tree / "updates" / "blobs";
    fs::remove_all(tree);
    fs::create_directories(blobsDir);
    fs::create_directories(scratch);

    std::vector<Blob> small;
    for (unsigned i = 0; i < 2000; ++i) small.push_back(publish(blobsDir, 65536, i + 1));
    {
        std::ofstream config(scratch / "curl-many.cfg");
        for (const Blob& blob : small)
            config << "url = \"" << base << "/updates/blobs/" << blob.digest << "\"\noutput = \""
                   << (scratch / "curl" / blob.digest).string() << "\"\n";
    }
    const std::string curlMany = "--parallel --parallel-max 8 --cacert '" + ca + "' --create-dirs -K '" +
                                 (scratch / "curl-many.cfg").string() + "'";
    const int runs = 3;
    // One unmeasured round of each warms the service's page cache and TLS sessions.
    timeCurl(curlMany);
    timeBatch(base, small, scratch / "cache");
    const auto [curlSmall, oursSmall] = best(
        runs,
        [&] {
            fs::remove_all(scratch / "curl");
            return timeCurl(curlMany);
        },
        [&] { return timeBatch(base, small, scratch / "cache"); });
    fs::remove_all(scratch / "curl");
    compare("2000 blobs of 64 KiB", small, curlSmall, oursSmall);

    if (large) {
        const std::vector<Blob> one = {publish(blobsDir, 1ull << 30, 4242)};
        const std::string curlOne = "--cacert '" + ca + "' -o '" + (scratch / "large").string() + "' '" + base +
                                    "/updates/blobs/" + one[0].digest + "'";
        timeCurl(curlOne);
        fs::remove(scratch / "large");
        const auto [curlLarge, oursLarge] = best(
            runs,
            [&] {
                const double t = timeCurl(curlOne);
                fs::remove(scratch / "large");
                return t;
            },
            [&] { return timeBatch(base, one, scratch / "cache"); });
        compare("1 blob of 1 GiB", one, curlLarge, oursLarge);
    } else {
        std::printf("%-22s skipped: not enough free disk space\n", "1 blob of 1 GiB");
    }
    fs::remove_all(tree);
    fs::remove_all(scratch);
    return 0;
}
