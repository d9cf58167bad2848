#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace bwd {

// Decides which role this process plays and plays it: the smoke test, the launcher
// (discovery, then the handoff to the cached helper), or the updater doing the work
// itself (bootstrap installation window or update session). Returns the exit code.
int entry(const std::vector<std::string>& arguments);

// The canonical installation root once entry knows it; empty before.
const std::filesystem::path& launchRoot();

}  // namespace bwd
