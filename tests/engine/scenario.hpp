#pragma once

// One installation on disk for the engine's tests: an installed old release (or
// none), a new release whose manifest is written beside it, and a download cache
// that already holds every content of the new release.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "release_tree.hpp"

namespace bwd::testing {

inline const std::string oldRevision(40, '1');
inline const std::string newRevision(40, '2');

std::vector<TreeEntry> oldRelease();
// Adds, removes and changes files, shares one content between two files, and
// closes two folders with mode 0555.
std::vector<TreeEntry> newRelease();

struct Scenario {
    // Builds everything below base (replacing what an earlier run left there). With
    // `chunked`, both releases also hold a large file that changed a little, which
    // the new manifest lists in chunks: the cache holds only the chunks that changed,
    // and the others are to be found in the installed file.
    explicit Scenario(const std::filesystem::path& base, bool installed = true, bool chunked = false);

    std::filesystem::path base;
    std::filesystem::path games;  // the installation's parent: root and state folder
    std::filesystem::path root;
    std::filesystem::path state;
    std::filesystem::path cache;
    std::filesystem::path oldManifestFile;
    std::filesystem::path newManifestFile;
    nlohmann::json oldManifest;
    nlohmann::json newManifest;
    std::string oldRecord;  // the installed record before the update ("" when none)

    // Names of the backup folders in the state folder.
    std::vector<std::string> backups() const;
    // The installed record's text, "" when there is none.
    std::string record() const;
    bool journalPresent() const;
};

// Rebuilds a scenario's folders, for tests that run many times.
void resetFolder(const std::filesystem::path& folder);

}  // namespace bwd::testing
