#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bwd {

class UI;
struct KeptFiles;
struct Damage;
struct ManifestEntry;

// Checks the installed game's files against the signed manifest of its own release
// and, when some are damaged or missing and the player agrees, repairs them: only
// their contents are downloaded, the rollback copy stays, the seal is checked
// afterwards. In a read-only location the check only reports. Failures are thrown
// for the caller to show, as an update attempt's are. Returns the sentence for
// intact files, for the caller to show with what it offers next; every other
// outcome has been shown.
std::optional<std::string> checkGameFiles(UI& ui, const std::filesystem::path& root, const std::filesystem::path& stateFolder,
                    const std::string& revision, bool writable);

// "\n\nYour own files that were in the game's folder are kept in "<folder>" beside
// it: <a few of them>.", or nothing when none was kept.
std::string keptFilesSentence(const KeptFiles& kept);

// How many damaged entries a player would count in the game's folder: an entry
// inside a damaged or missing folder is part of that folder's damage, and an entry
// whose contents and permissions both differ is one damaged file.
std::size_t damagedCount(const std::vector<ManifestEntry>& files, const Damage& damage);

// "6 game files are damaged or missing (340.2 MiB to download). Repair them?" ("Repair
// it?" for one file)
std::string repairQuestion(std::size_t files, std::uint64_t downloadBytes);

// The title of the question that offers a repair.
inline constexpr const char* repairTitle = "Repair the game files";

}  // namespace bwd
