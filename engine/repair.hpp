#pragma once

// Checking an installation against the manifest of its own release, and putting
// what is damaged back in place without a version change: the previous version's
// backup stays what a rollback restores.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/plan.hpp"
#include "engine/stage.hpp"
#include "release/manifest.hpp"

namespace bwd {

// What a check found, by index into the manifest's entries.
struct Damage {
    // Files with missing or wrong contents, links that are missing or point
    // elsewhere, folders that are missing or not folders.
    std::vector<std::size_t> entries;
    // Entries that are right but carry other permission bits.
    std::vector<std::size_t> modes;
    // Bytes of the distinct contents the damaged files need (the plan's count).
    std::uint64_t contentBytes = 0;
    // Paths below root that the release does not name (a player's mods or logs):
    // never touched, only reported.
    std::vector<std::string> unknown;

    bool intact() const { return entries.empty() && modes.empty(); }
};

// Compares root with the entries of its release's validated manifest, using the
// plan of that same manifest for the files' contents. Only reads.
Damage findDamage(const std::filesystem::path& root, const std::vector<ManifestEntry>& files, const Plan& plan);

// Puts every damaged entry back: the contents come from the download cache
// (cacheFolder, filled first with what is missing), are placed in
// stateFolder/"repair" and flushed, and then, under a journal, each moves over its
// damaged path with one rename; recovery completes the moves after a crash, so the
// installation is the damaged one or the repaired one. Folders get their bits
// last. `header` gives the release's sequence and revision for the journal.
void repair(const std::filesystem::path& root, const std::vector<ManifestEntry>& files, const Damage& damage,
            const nlohmann::json& header, const std::filesystem::path& stateFolder, const ObtainBlob& obtainBlob,
            const TextProgress& progress, const std::filesystem::path& cacheFolder,
            const ObtainPending& obtainPending = {});

// Moves everything the repair folder of stateFolder still holds into place at
// root, sets the permission bits the journal lists (root-relative paths, in
// order) and removes the folder: the journal's step that recovery repeats.
void finishRepair(const std::filesystem::path& root, const std::filesystem::path& stateFolder,
                  const std::vector<std::pair<std::string, std::uint32_t>>& modes);

}  // namespace bwd
