// The transaction journal and the installed record as the next start finds them
// after a crash, a full disk or another account's hand: any bytes in either, with
// any of the installation, its backup and its stage present, go through recovery.
// Recovery may refuse, but it must never move anything it did not put aside itself,
// write outside the state folder, or lose the game: afterwards the game's tree is
// at the root or in the backup, whole.
//
// A repair journal's folder may hold what a repair built, or links and files put
// there by someone else: recovery moves only what it built, and never trades a
// real folder of the game for a link.
//
// Input: one byte choosing which folders exist, then the journal, a NUL byte, the
// installed record. "@HERE@" in either stands for the scratch folder's path.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "core/locations.hpp"
#include "engine/journal.hpp"
#include "engine/recover.hpp"
#include "sandbox.hpp"

namespace fs = std::filesystem;
using namespace bwd::fuzzing;

namespace {

void writeFile(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
}

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", message.c_str());
    std::abort();
}

// Where the one game tree is after recovery: each candidate holds it whole or not at
// all, in real folders.
int treesFound(const std::vector<fs::path>& candidates) {
    int found = 0;
    for (const auto& folder : candidates) {
        std::error_code error;
        if (!fs::is_directory(fs::symlink_status(folder, error))) continue;
        if (!fs::is_directory(fs::symlink_status(folder / "Contents", error)) ||
            !fs::is_directory(fs::symlink_status(folder / "Contents/MacOS", error)))
            continue;
        std::ifstream marker(folder / "Contents/MacOS/BWDGame");
        std::string text;
        std::getline(marker, text);
        if (text == "game") ++found;
    }
    return found;
}

bool isRepairJournal(const std::string& text) {
    const nlohmann::json document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    return document.is_object() && document.value("repair", nlohmann::json()) == true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size == 0) return 0;
    const fs::path& folder = emptySandbox();
    const fs::path root = folder / "Brinewood Remastered.app";
    const fs::path state = bwd::stateDirectory(root);
    const fs::path backup = state / "backup-1";
    const fs::path stage = state / "stage.app";
    fs::create_directories(state);

    const unsigned layout = data[0];
    const std::string rest = withSandboxPath(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    const auto split = rest.find('\0');
    const std::string journal = rest.substr(0, split);
    // The tree is in one place only: at root, or in the backup in the middle of a
    // switch. A repair never moves the tree whole, so under a repair's journal it is
    // at root (a backup the installed record does not name is a leftover, and goes).
    const fs::path gameAt = (layout & 1) || isRepairJournal(journal) ? root : backup;
    fs::create_directories(gameAt / "Contents/MacOS");
    writeFile(gameAt / "Contents/MacOS/BWDGame", "game\n");
    if (layout & 2) fs::create_directories(stage / "Contents");
    if ((layout & 4) && gameAt != backup) fs::create_directories(backup);
    if (layout & 8) fs::create_directories(folder / "elsewhere");
    const fs::path repair = state / "repair";
    if (layout & 16) {
        // What a repair built: the game's executable, whole.
        fs::create_directories(repair / "Contents/MacOS");
        writeFile(repair / "Contents/MacOS/BWDGame", "game\n");
    }
    if (layout & 32) {
        // Not what a repair builds: its folder, or a folder inside it, is a link.
        fs::create_directories(folder / "elsewhere/MacOS");
        if (layout & 16) fs::create_directory_symlink(folder / "elsewhere", repair / "Contents/Resources");
        else fs::create_directory_symlink(folder / "elsewhere", repair);
    }

    writeFile(bwd::journalFile(state), journal);
    if (split != std::string::npos) writeFile(bwd::installedRecordFile(state), rest.substr(split + 1));

    bool recovered = false;
    try {
        bwd::recover(root, state);
        recovered = true;
    } catch (const std::exception&) {
        // Refused or unreadable: the journal must stay for the next start.
    }
    try {
        if (const auto record = bwd::readInstalledRecord(state)) (void)bwd::releaseStamp(*record);
    } catch (const std::exception&) {
    }

    expectOnly(folder, {root.filename().string(), state.filename().string(), "elsewhere"},
               "recovery wrote beside the installation");
    if (treesFound({root, backup}) != 1) fail("the game tree is lost or doubled");
    if ((layout & 32) && !fs::is_directory(fs::symlink_status(folder / "elsewhere/MacOS")))
        fail("recovery moved or removed a folder through a link it did not make");
    const bool journalLeft = fs::exists(fs::symlink_status(bwd::journalFile(state)));
    if (recovered == journalLeft) fail(recovered ? "recovery finished but kept its journal" : "a refused journal was removed");
    return 0;
}
