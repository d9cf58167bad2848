#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

namespace bwd {

// Finishes or undoes a switch that the transaction journal of stateFolder says was
// interrupted, judging only by which of root, the backup and the stage exist.
// Returns the journal it acted on, or null when there was none. On failure the
// journal stays, so the next call retries in full; every action is idempotent.
nlohmann::json recover(const std::filesystem::path& root, const std::filesystem::path& stateFolder);

}  // namespace bwd
