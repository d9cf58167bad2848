#pragma once

#include <filesystem>

#include "app/options.hpp"

namespace bwd {

// Hands the work on root to the cached helper: a private copy of the running app in
// the user updater folder, so that the app this process runs from is free to be
// replaced. Returns 0 once the helper has taken over (or was started directly), or
// when another instance working on root was brought to the front instead.
int handOff(const std::filesystem::path& root, const Options& options);

// The helper's side of the handshake: creates the ready marker the launcher waits
// for, when it names a fresh "ready-" file in this user's Helpers folder.
void markReady(const std::filesystem::path& marker);

}  // namespace bwd
