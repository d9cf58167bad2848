/*
 * Builds the on-disk state the engine tests start from: two fixed release trees, their manifests,
 * a cache seeded from the new tree and, if asked, the old tree installed with its record. In the
 * chunked form both trees gain a 3 MiB pack that differs in one stretch, and the new manifest and
 * the cache are then reworked so that the cache lacks the chunks both packs share. The trees are
 * regenerated at each use, so their builders have to return the same bytes on every call.
 */
#include "scenario.hpp"

#include "core/locations.hpp"
#include "engine/journal.hpp"
#include "engine/stage.hpp"
#include "fs/chunks.hpp"
#include "fs/hash.hpp"

#include <set>

#include "support/random_bytes.hpp"
#include "support/temp_dir.hpp"

namespace bwd::testing {
namespace fs = std::filesystem;

std::vector<TreeEntry> oldRelease() {
    return {dir("Contents"),
            dir("Contents/MacOS"),
            file("Contents/MacOS/BWDGame", "#!/bin/sh\necho old\n", 0755),
            dir("Contents/Resources"),
            file("Contents/Resources/release.json", R"({"revision":")" + oldRevision + R"(","version":"1.0.1"})"),
            dir("Contents/Resources/data"),
            file("Contents/Resources/data/common.bin", std::string(3000, 'c')),
            file("Contents/Resources/data/old-only.txt", "only in the old release"),
            link("Contents/Resources/Current", "data")};
}

std::vector<TreeEntry> newRelease() {
    return {dir("Contents"),
            dir("Contents/MacOS"),
            file("Contents/MacOS/BWDGame", "#!/bin/sh\necho new\n", 0755),
            dir("Contents/Resources"),
            file("Contents/Resources/release.json", R"({"revision":")" + newRevision + R"(","version":"1.0.2"})"),
            dir("Contents/Resources/data", 0555),
            file("Contents/Resources/data/common.bin", std::string(3000, 'c')),
            file("Contents/Resources/data/new-only.txt", "only in the new release", 0444),
            file("Contents/Resources/data/copy.txt", "only in the new release"),
            link("Contents/Resources/Current", "data"),
            dir("Contents/Resources/locked", 0555),
            dir("Contents/Resources/locked/inner", 0555),
            file("Contents/Resources/locked/inner/deep.txt", "deep")};
}

namespace {

const std::string packPath = "Contents/Resources/data/pack.bin";

std::string oldPack() { return randomBytes(std::size_t{3} << 20, 11); }

// Changes 100 KiB in place, from 300 KiB to 200 KiB before the end: offsets 2838528 up to 2940928
// of 3145728. XOR with a non-zero value alters every byte there, and the size stays equal to the
// old pack's.
std::string newPack() {
    std::string bytes = oldPack();
    for (std::size_t at = bytes.size() - (std::size_t{300} << 10); at < bytes.size() - (std::size_t{200} << 10); ++at)
        bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
    return bytes;
}

// The chunks of `bytes` as the publisher cuts them.
std::vector<std::string> chunksOf(const std::string& bytes) {
    std::vector<std::string> chunks;
    // Each cut starts where the last one ended, so the pieces join up to exactly the input. Empty
    // input gives no chunks, and a length of zero would keep the loop from ending.
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = chunkLength(reinterpret_cast<const unsigned char*>(bytes.data()) + at,
                                               bytes.size() - at, true);
        chunks.push_back(bytes.substr(at, length));
        at += length;
    }
    return chunks;
}

// Lists the new pack in chunks and leaves in the cache only the chunks the old
// pack does not hold.
void chunkPack(nlohmann::json& manifest, const fs::path& cache) {
    std::set<std::string> old;
    for (const std::string& chunk : chunksOf(oldPack())) old.insert(sha256Hex(chunk));
    const std::string pack = newPack();
    // The cache was seeded with the whole pack under its digest; left there, the full content
    // would be at hand without its chunks.
    fs::remove(cache / sha256Hex(pack));
    nlohmann::json chunks = nlohmann::json::array();
    for (const std::string& chunk : chunksOf(pack)) {
        chunks.push_back({{"sha256", sha256Hex(chunk)}, {"bytes", chunk.size()}});
        if (!old.count(sha256Hex(chunk))) writeFile(cache / sha256Hex(chunk), chunk);
    }
    for (auto& entry : manifest["files"])
        if (entry["path"] == packPath) entry["chunks"] = chunks;
    manifest["schema"] = 2;
}

std::vector<TreeEntry> withPack(std::vector<TreeEntry> entries, std::string pack) {
    entries.push_back(file(packPath, std::move(pack)));
    return entries;
}

}  // namespace

void resetFolder(const fs::path& folder) {
    // Looks at the entry itself, so a link whose target is gone is also cleared away before the
    // folder is made.
    if (fs::exists(fs::symlink_status(folder))) removeTree(folder);
    fs::create_directories(folder);
}

Scenario::Scenario(const fs::path& base_, bool installed, bool chunked)
    : base(base_),
      games(base / "games"),
      root(games / "Brinewood Remastered.app"),
      state(stateDirectory(root)),
      cache(base / "Downloads"),
      oldManifestFile(base / "old.json"),
      newManifestFile(base / "new.json"),
      oldManifest(manifestFor(chunked ? withPack(oldRelease(), oldPack()) : oldRelease(), 1, oldRevision)),
      newManifest(manifestFor(chunked ? withPack(newRelease(), newPack()) : newRelease(), 2, newRevision)) {
    resetFolder(games);
    resetFolder(cache);
    seedCache(cache, chunked ? withPack(newRelease(), newPack()) : newRelease());
    // Must run after seedCache(), whose whole pack it removes, and before the manifest is written
    // out, or the file would lack the chunk list.
    if (chunked) chunkPack(newManifest, cache);
    writeFile(oldManifestFile, oldManifest.dump());
    writeFile(newManifestFile, newManifest.dump());
    if (installed) {
        buildTree(root, chunked ? withPack(oldRelease(), oldPack()) : oldRelease());
        writeInstalledRecord(state, {1, oldRevision}, std::nullopt);
        oldRecord = record();
    }
}

std::vector<std::string> Scenario::backups() const {
    std::vector<std::string> names;
    // A state folder that does not exist yet counts as having no backups. The names come in
    // directory order, which is unspecified.
    if (!fs::is_directory(state)) return names;
    for (const auto& entry : fs::directory_iterator(state)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("backup-", 0) == 0) names.push_back(name);
    }
    return names;
}

std::string Scenario::record() const {
    const fs::path file = installedRecordFile(state);
    return fs::exists(file) ? readFile(file) : std::string();
}

// Does not follow links, so even a dangling link at the journal's path counts as present.
bool Scenario::journalPresent() const { return fs::exists(fs::symlink_status(journalFile(state))); }

}  // namespace bwd::testing
