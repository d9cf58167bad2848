#pragma once

#include <filesystem>

namespace bwd {

// A game the player moved or renamed leaves its state folder behind: that folder is
// named after the old path. When the game now at `newRoot` is the release that the
// state folder of `oldRoot` says is installed, and nothing is left at `oldRoot`,
// the installed record and the backup it names move to newRoot's state folder, so
// that the previous version can still be restored; the rest of the old folder goes.
// Both roots are canonical. Nothing happens when any of that does not hold, when
// the new state folder already records an installation, or when another process
// works on either. Never throws: a game that cannot take its old state along still
// plays and updates, so the reason goes to standard error.
void adoptMovedState(const std::filesystem::path& oldRoot, const std::filesystem::path& newRoot);

}  // namespace bwd
