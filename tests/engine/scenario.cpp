#include "scenario.hpp"

#include "core/locations.hpp"
#include "engine/journal.hpp"
#include "engine/stage.hpp"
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

void resetFolder(const fs::path& folder) {
    if (fs::exists(fs::symlink_status(folder))) removeTree(folder);
    fs::create_directories(folder);
}

Scenario::Scenario(const fs::path& base_, bool installed)
    : base(base_),
      games(base / "games"),
      root(games / "Brinewood Remastered.app"),
      state(stateDirectory(root)),
      cache(base / "Downloads"),
      oldManifestFile(base / "old.json"),
      newManifestFile(base / "new.json"),
      oldManifest(manifestFor(oldRelease(), 1, oldRevision)),
      newManifest(manifestFor(newRelease(), 2, newRevision)) {
    resetFolder(games);
    resetFolder(cache);
    writeFile(oldManifestFile, oldManifest.dump());
    writeFile(newManifestFile, newManifest.dump());
    seedCache(cache, newRelease());
    if (installed) {
        buildTree(root, oldRelease());
        writeInstalledRecord(state, {1, oldRevision}, std::nullopt);
        oldRecord = record();
    }
}

std::vector<std::string> Scenario::backups() const {
    std::vector<std::string> names;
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

bool Scenario::journalPresent() const { return fs::exists(fs::symlink_status(journalFile(state))); }

}  // namespace bwd::testing
