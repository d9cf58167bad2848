#pragma once

// The player's entries inside the game's folder are never removed: what a release
// does not name, and what stands where it needs another kind of entry, moves aside
// into one folder beside the game, which the launcher names to the player and never
// empties itself.

#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "release/manifest.hpp"

namespace bwd {

// "<game name> (files kept by the repair)", beside the game: visible to the player,
// on the game's volume so that keeping an entry is one rename.
std::filesystem::path keptFolder(const std::filesystem::path& root);

// What was moved aside into `folder`: root-relative paths, sorted.
struct KeptFiles {
    std::filesystem::path folder;
    std::vector<std::string> paths;
};

// Moves the entry at root/rel (never through a link on the way) into the kept
// folder at the same relative place, under a free name: " (2)", " (3)" and so on
// when something was kept there before. Removes nothing.
void keepAside(const std::filesystem::path& root, const std::filesystem::path& rel);

// The outermost entries below root whose root-relative paths `named` does not
// hold: a named folder is looked into, an unnamed one counts whole. Links are not
// followed. Sorted.
std::vector<std::string> unnamedEntries(const std::filesystem::path& root, const std::unordered_set<std::string>& named);

// Before an update's switch: keeps aside the entries of the installed game at root
// that neither the new release (`files`) nor the installed one names, so that they
// do not leave with the old tree into the backup, which the launcher removes after
// a later update. The installed release's names are those of its seal (the signed
// list of every entry it was published with); without a seal that verifies, the
// player's entries cannot be told from the old release's and nothing moves.
KeptFiles keepPlayersEntries(const std::filesystem::path& root, const std::vector<ManifestEntry>& files);

}  // namespace bwd
