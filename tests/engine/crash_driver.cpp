// Runs one engine operation in a process of its own, so that the tests can kill it
// at any point and recover in a fresh process:
//   crash_driver update  ROOT STATE CACHE MANIFEST KILL-AT
//   crash_driver install ROOT STATE CACHE MANIFEST KILL-AT
//   crash_driver repair  ROOT STATE CACHE MANIFEST KILL-AT
//   crash_driver recover ROOT STATE
//   crash_driver rollback ROOT STATE REVISION
//   crash_driver write FILE TEXT        (one atomicWrite)
//   crash_driver ready ROOT STATE CACHE MANIFEST KILL-AT SOURCE
//                                       (stage without switching and keep it ready;
//                                       the blobs come from SOURCE, each copied in
//                                       two halves with a report between them, as a
//                                       download leaves a partial file; the last
//                                       report comes after the ready record)
// KILL-AT n > 0 ends the process with SIGKILL inside the n-th progress report (plan,
// staging and activation reports counted together); 0 runs to the end. Prints
// "reports <count>" on success. Blobs must already be in the cache.

#include <csignal>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include "core/locations.hpp"
#include "engine/activate.hpp"
#include "engine/plan.hpp"
#include "engine/ready_stage.hpp"
#include "engine/recover.hpp"
#include "engine/repair.hpp"
#include "engine/stage.hpp"
#include "fs/atomic.hpp"
#include "fs/hash.hpp"

#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace {

int keepReady(char** argv) {
    const fs::path root = argv[2], state = argv[3], cache = argv[4], source = argv[7];
    const std::string manifestText = bwd::read(argv[5]);
    const nlohmann::json manifest = nlohmann::json::parse(manifestText);
    const long killAt = std::stol(argv[6]);
    long reports = 0;
    auto tick = [&] {
        if (++reports == killAt) std::raise(SIGKILL);
    };
    const bwd::TextProgress text = [&](const std::string&) { tick(); };
    const bwd::ObtainBlob fromSource = [&](const bwd::PendingDownload& payload) {
        std::ifstream in(source / payload.path.filename(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const fs::path part = payload.path.string() + ".part";
        {
            std::ofstream out(part, std::ios::binary);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
        }
        tick();
        {
            std::ofstream out(part, std::ios::binary | std::ios::app);
            out.write(bytes.data() + bytes.size() / 2, static_cast<std::streamsize>(bytes.size() - bytes.size() / 2));
        }
        fs::rename(part, payload.path);
    };
    const std::vector<bwd::ManifestEntry> files = bwd::manifestEntries(manifest);
    const bwd::Plan plan = bwd::plan(root, files, text);
    const fs::path staged = bwd::stage(root, files, plan, state, fromSource, text, cache);
    const std::string from = bwd::readInstalledRecord(state).value().at("revision").get<std::string>();
    bwd::keepReady(root, state, staged, files, manifest, bwd::sha256Hex(manifestText), from);
    tick();
    std::printf("reports %ld\n", reports);
    return 0;
}

int operate(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "recover" && argc == 4) {
        bwd::recover(argv[2], argv[3]);
        return 0;
    }
    if (command == "write" && argc == 4) {
        bwd::atomicWrite(argv[2], argv[3]);
        return 0;
    }
    if (command == "rollback" && argc == 5) {
        // What the rollback command of a session does: the backup that the installed
        // record names is switched back in, with the record's sequence.
        const fs::path state = argv[3];
        const nlohmann::json record = bwd::readInstalledRecord(state).value();
        const fs::path backup = state / record.at("backup").get<std::string>();
        bwd::activate(argv[2], backup, state, {{"sequence", record.at("sequence")}, {"revision", argv[4]}});
        return 0;
    }
    if (command == "ready" && argc == 8) return keepReady(argv);
    if ((command != "update" && command != "install" && command != "repair") || argc != 7) {
        std::fprintf(stderr,
                     "usage: crash_driver update|install|repair ROOT STATE CACHE MANIFEST KILL-AT | recover ROOT STATE | "
                     "rollback ROOT STATE REVISION | write FILE TEXT\n");
        return 2;
    }
    const fs::path root = argv[2], state = argv[3], cache = argv[4];
    const nlohmann::json manifest = nlohmann::json::parse(bwd::read(argv[5]));
    const long killAt = std::stol(argv[6]);
    long reports = 0;
    auto tick = [&] {
        if (++reports == killAt) std::raise(SIGKILL);
    };
    const bwd::TextProgress text = [&](const std::string&) { tick(); };
    const bwd::StepProgress step = [&](int) { tick(); };
    const bwd::ObtainBlob noDownloads = [](const bwd::PendingDownload&) {
        throw std::runtime_error("unexpected download");
    };

    const std::vector<bwd::ManifestEntry> files = bwd::manifestEntries(manifest);
    // An update trusts the installation's record of its files, as the session's does.
    const bwd::Plan plan = command == "update" ? bwd::plan(root, files, text,
                                                           bwd::readFileRecord(bwd::installedFilesRecord(state)))
                                               : bwd::plan(root, files, text);
    if (command == "repair") {
        bwd::repair(root, files, bwd::findDamage(root, files, plan), manifest, state, noDownloads, text, cache);
        std::printf("reports %ld\n", reports);
        return 0;
    }
    const fs::path staged = bwd::stage(root, files, plan, state, noDownloads, text, cache);
    if (command == "update")
        bwd::activate(root, staged, state, manifest, step);
    else
        bwd::installNew(root, staged, state, manifest, step);
    std::printf("reports %ld\n", reports);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return operate(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
