#include "core/locations.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "fs/hash.hpp"
#include "platform/platform.hpp"

namespace bwd {
namespace fs = std::filesystem;

fs::path homeDirectory() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) throw std::runtime_error("Cannot locate home folder.");
    return fs::path(home) / "Library/Application Support/Brinewood Test Builds";
}

fs::path userUpdaterDirectory() { return homeDirectory() / "Updater"; }

fs::path stateDirectory(const fs::path& root) {
    return root.parent_path() / (".bwd-update-" + sha256Hex(root.string()).substr(0, 16));
}

fs::path releaseDirectory(std::string_view revision) { return homeDirectory() / "Versions" / std::string(revision); }

fs::path executable() {
    fs::path path = os::executablePath();
    if (path.empty()) throw std::runtime_error("Cannot locate updater.");
    return fs::canonical(path);
}

fs::path ownInstallation() { return executable().parent_path().parent_path().parent_path(); }

std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read " + file.string());
    try {
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    } catch (const std::ios_base::failure&) {
        // A folder or a failing disk opens fine and fails on the first read; the user
        // gets the same sentence as for a file that cannot be opened.
        throw std::runtime_error("Cannot read " + file.string());
    }
}

}  // namespace bwd
