#pragma once

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

namespace bwd {

// Hears the durable steps of a switch: activate reports 0 (journal durable), 1 (old
// tree moved to the backup) and 2 (new tree in place); installNew reports 0 and 1.
using StepProgress = std::function<void(int)>;

// Switches a verified stage in as the installation at root, keeping the old tree as
// stateFolder/"backup-<microseconds>", under the transaction journal. The manifest
// gives the `sequence` and `revision` that the installed record takes. After any
// failure the caller runs recover before touching the installation again.
void activate(const std::filesystem::path& root, const std::filesystem::path& stage,
              const std::filesystem::path& stateFolder, const nlohmann::json& manifest,
              const StepProgress& progress = {});

// The same for a first installation: root must not exist, and the stage must lie
// directly in the state folder.
void installNew(const std::filesystem::path& root, const std::filesystem::path& stage,
                const std::filesystem::path& stateFolder, const nlohmann::json& manifest,
                const StepProgress& progress = {});

}  // namespace bwd
