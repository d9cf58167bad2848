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

#include "engine/contents.hpp"
#include "engine/journal.hpp"
#include "engine/kept_files.hpp"
#include "engine/plan.hpp"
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
    // never removed; a repair moves them aside with what stands in its way.
    std::vector<std::string> unknown;
    // The plan the check was made with: which files are intact, and the chunks the
    // damaged ones still hold, which a repair takes instead of downloading them.
    Plan plan;

    bool intact() const { return entries.empty() && modes.empty(); }
};

// Compares root with the entries of its release's validated manifest, using the
// plan of that same manifest for the files' contents. Only reads.
Damage findDamage(const std::filesystem::path& root, const std::vector<ManifestEntry>& files, const Plan& plan);

// Puts every damaged entry back through the same steps as staging (the contents
// the damaged files need, from the cache, the installed files' chunks or the
// service, after the free-space check; each file placed in stateFolder/"repair"
// while hashed, and its digest compared with the manifest), flushes them, and
// then, under a journal, moves the player's entries in the way aside into
// `keptFolder(root)` and each repaired entry over its damaged path with one
// rename; recovery completes the moves after a crash, so the installation is the
// damaged one or the repaired one. Folders get their bits last. `header` gives the
// release's sequence and revision for the journal. When a source changed under
// the plan, checks once more and starts over; a second change fails with
// `installationChanged`.
KeptFiles repair(const std::filesystem::path& root, const std::vector<ManifestEntry>& files, const Damage& damage,
                 const nlohmann::json& header, const std::filesystem::path& stateFolder, const ObtainBlob& obtainBlob,
                 const TextProgress& progress, const std::filesystem::path& cacheFolder,
                 const ObtainPending& obtainPending = {});

// Moves the journal's kept entries aside, then everything it placed in the repair
// folder of stateFolder into place at root, sets the permission bits it lists and
// removes the folder: the journal's step that recovery repeats. Refuses, before
// anything moves, a repair folder that is a link or holds anything the journal
// did not place ("Unsafe installation staging path.").
void finishRepair(const std::filesystem::path& root, const std::filesystem::path& stateFolder, const Journal& journal);

}  // namespace bwd
