// The read of a 500,000-entry manifest against parsing the same JSON text alone into
// a JSON tree with nlohmann::json: time and peak memory in one run. The read is the
// one-pass typed reader (`readManifest`, parse and check together) and, for the whole
// fetched body, `verifiedReleaseManifest` (digest, envelope, signature, read); the
// older path, a tree then `validate`, is measured beside them.
//
// Times are processor times, the best of several rounds in this process. Each step
// keeps what it built past the end of its timing, the tree as the typed manifest,
// so that neither pays for taking its result apart. Peak memory is measured in
// forked children that reset their high-water mark (VmHWM) after the fork, so that
// a figure is what the step adds on top of the generated text.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "fs/hash.hpp"
#include "release/envelope.hpp"
#include "release/keys.hpp"
#include "release/manifest.hpp"

namespace {
using nlohmann::json;

constexpr std::size_t entryCount = bwd::maxManifestEntries;
constexpr int rounds = 5;

// A game-like tree: 500 folders of data files, each folder listed before its files.
std::string manifestText() {
    std::string text =
        R"({"architecture":"arm64","entrypoint":"Contents/MacOS/BWDGame","minimum_os":"11","platform":"macos",)"
        R"("protocol":1,"revision":")" + std::string(40, 'a') + R"(","schema":1,"sequence":1,"version":"1.0","files":[)";
    text += R"({"mode":493,"path":"Contents","type":"directory"},)";
    text += R"({"mode":493,"path":"Contents/Resources","type":"directory"},)";
    text += R"({"mode":493,"path":"Contents/Resources/Data","type":"directory"})";
    std::size_t entries = 3;
    const std::size_t perFolder = 999;
    static const char digits[] = "0123456789abcdef";
    for (std::size_t folder = 0; entries < entryCount; ++folder) {
        const std::string dir = "Contents/Resources/Data/Chapter" + std::to_string(folder);
        text += R"(,{"mode":493,"path":")" + dir + R"(","type":"directory"})";
        ++entries;
        for (std::size_t i = 0; i < perFolder && entries < entryCount; ++i, ++entries) {
            std::string digest(64, '0');
            std::size_t seed = entries * 2654435761u;
            for (auto& c : digest) {
                seed = seed * 6364136223846793005ull + 1442695040888963407ull;
                c = digits[(seed >> 59) & 15];
            }
            text += R"(,{"bytes":)" + std::to_string(1000 + entries % 100000) + R"(,"mode":420,"path":")" + dir +
                    "/Asset_" + std::to_string(i) + R"(.pak","sha256":")" + digest + R"(","type":"file"})";
        }
    }
    text += "]}";
    return text;
}

// Processor time of this thread: the machine is shared, and time spent waiting for
// a processor is no part of either cost.
double seconds(const std::function<void()>& work) {
    auto now = [] {
        timespec time{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
    };
    const double start = now();
    work();
    return now() - start;
}

// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKiB(const char* name) {
    std::FILE* file = std::fopen("/proc/self/status", "r");
    char line[256];
    long value = -1;
    const std::size_t length = std::strlen(name);
    while (file && std::fgets(line, sizeof line, file)) {
        if (std::strncmp(line, name, length) == 0 && line[length] == ':') value = std::atol(line + length + 1);
    }
    if (file) std::fclose(file);
    return value;
}

// What `work` adds to the peak resident memory, in MiB, measured in a child that
// starts with the parent's memory and resets its high-water mark first.
double addedPeakMiB(const std::function<void()>& work) {
    int channel[2];
    if (pipe(channel) != 0) std::exit(1);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        malloc_trim(0);
        std::FILE* reset = std::fopen("/proc/self/clear_refs", "w");
        if (!reset || std::fputs("5", reset) < 0 || std::fclose(reset) != 0) _exit(1);
        const long base = statusKiB("VmRSS");
        work();
        const long added = statusKiB("VmHWM") - base;
        if (write(channel[1], &added, sizeof added) != sizeof added) _exit(1);
        _exit(0);
    }
    close(channel[1]);
    long added = -1;
    const bool got = read(channel[0], &added, sizeof added) == sizeof added;
    close(channel[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !got) {
        std::fprintf(stderr, "measuring child failed\n");
        std::exit(1);
    }
    return static_cast<double>(added) / 1024.0;
}

}  // namespace

int main() {
    const std::string text = manifestText();
    const double textMiB = static_cast<double>(text.size()) / 1048576;
    std::printf("manifest: %zu entries, %.1f MiB of JSON text\n", entryCount, textMiB);

    // Memory first, while the process holds nothing but the text.
    const double parsePeak = addedPeakMiB([&] {
        const json document = json::parse(text);
        if (document.empty()) _exit(1);
    });
    const double validatePeak = addedPeakMiB([&] {
        const json document = json::parse(text);
        bwd::validate(document, "macos", "arm64");
    });
    const double readPeak = addedPeakMiB([&] {
        const bwd::ReleaseManifest manifest = bwd::readManifest(text, "macos", "arm64");
        if (manifest.files.size() != entryCount) _exit(1);
    });
    std::printf("memory parse alone           +%7.1f MiB   (%.2fx of the text)\n", parsePeak, parsePeak / textMiB);
    std::printf("memory parse + validate      +%7.1f MiB   (%.2fx of the text)\n", validatePeak,
                validatePeak / textMiB);
    std::printf("memory one-pass read         +%7.1f MiB   (%.2fx of the text, %.2fx of parse alone)\n", readPeak,
                readPeak / textMiB, readPeak / parsePeak);

    // The whole read of a fetched manifest: digest, envelope, signature, parse and
    // check, from the body as received. Signed with a key made for this run.
    const bwd::SecretKey key = bwd::SecretKey::generate();
    json channel = {{"manifest", ""}};
    {
        const json manifest = json::parse(text);
        for (const char* member : {"schema", "protocol", "platform", "architecture", "minimum_os", "sequence",
                                   "version", "revision"})
            channel[member] = manifest[member];
    }
    std::string body = bwd::signEnvelope(text, key);
    channel["manifest"] = bwd::sha256Hex(body);
    const double bodyMiB = static_cast<double>(body.size()) / 1048576;
    {
        // The body is resident before the read starts and is handed over, as the
        // download hands it over; the figure is what the read adds on top of it.
        std::string held = body;
        const double fetchedPeak = addedPeakMiB([&] {
            const bwd::ReleaseManifest manifest =
                bwd::verifiedReleaseManifest(std::move(held), channel, key.publicKeyHex());
            if (manifest.files.size() != entryCount) _exit(1);
        });
        std::string again = body;
        const double envelopePeak = addedPeakMiB([&] {
            const std::string payload = bwd::verifiedPayload(std::move(again), key.publicKeyHex());
            if (payload.size() != text.size()) _exit(1);
        });
        std::printf("memory envelope alone        +%7.1f MiB   (%.2fx of the %.1f MiB body)\n", envelopePeak,
                    envelopePeak / bodyMiB, bodyMiB);
        std::printf("memory verified typed read   +%7.1f MiB   (%.2fx of the %.1f MiB body; goal <= 2.00x: %s)\n",
                    fetchedPeak, fetchedPeak / bodyMiB, bodyMiB, fetchedPeak <= 2 * bodyMiB ? "met" : "NOT met");
    }

    // Rounds alternate between the steps, so that a busy moment of the machine
    // weighs on all alike; the best round of each counts.
    double parse = 1e30;
    double validate = 1e30;
    double read = 1e30;
    double verified = 1e30;
    const std::string publicKey = key.publicKeyHex();
    for (int round = 0; round < rounds; ++round) {
        {
            json parsed;
            parse = std::min(parse, seconds([&] { parsed = json::parse(text); }));
            validate = std::min(validate, seconds([&] { bwd::validate(parsed, "macos", "arm64"); }));
        }
        {
            bwd::ReleaseManifest typed;
            read = std::min(read, seconds([&] { typed = bwd::readManifest(text, "macos", "arm64"); }));
        }
        {
            bwd::ReleaseManifest typed;
            std::string copy = body;
            verified = std::min(verified, seconds([&] {
                                    typed = bwd::verifiedReleaseManifest(std::move(copy), channel, publicKey);
                                }));
        }
    }
    std::printf("time   parse alone           %8.3f s   (json::parse of the text into a tree: the yardstick)\n", parse);
    std::printf("time   parse + validate      %8.3f s   (%.2fx of parse alone)\n", parse + validate,
                (parse + validate) / parse);
    std::printf("time   one-pass read         %8.3f s   (%.2fx of parse alone; goal <= 1.00x: %s)\n", read,
                read / parse, read <= parse ? "met" : "NOT met");
    std::printf("time   verified typed read   %8.3f s   (%.2fx of parse alone: adds digest, Base64 and signature)\n",
                verified, verified / parse);
    return 0;
}
