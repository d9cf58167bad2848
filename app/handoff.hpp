#pragma once

#include <filesystem>
#include <memory>

#include "app/options.hpp"
#include "core/lock.hpp"

namespace bwd {

// Hands the work on root to the cached helper: a private copy of the running app in
// the user updater folder, so that the app this process runs from is free to be
// replaced. Returns 0 once the helper has taken over (or was started directly), or
// when another instance working on root was brought to the front instead.
int handOff(const std::filesystem::path& root, const Options& options);

// The helper's side of the handshake: creates the ready marker the launcher waits
// for, when it names a fresh "ready-" file in this user's Helpers folder.
void markReady(const std::filesystem::path& marker);

// The installation window of a downloaded launcher's own app runs before anything
// is installed, so no installation lock covers it; the process that shows it holds
// this claim instead, for its whole life. A second start then finds the window and
// brings it to the front instead of opening another. Throws "The game or updater is
// already running." when another process holds it; empty when root is not a
// downloaded launcher app.
std::unique_ptr<Lock> claimBootstrapWindow(const std::filesystem::path& root);
// Whether another process holds that claim for root.
bool bootstrapWindowOpen(const std::filesystem::path& root);

}  // namespace bwd
