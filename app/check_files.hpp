#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace bwd {

class UI;
struct KeptFiles;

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

// "12 game files are damaged or missing (340 MB to download). Repair them?"
std::string repairQuestion(std::size_t files, std::uint64_t downloadBytes);

}  // namespace bwd
