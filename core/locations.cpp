#include "core/locations.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "platform/unique_fd.hpp"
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

fs::path journalFile(const fs::path& stateFolder) { return stateFolder / "transaction.json"; }

fs::path installedRecordFile(const fs::path& stateFolder) { return stateFolder / "installed.json"; }

std::optional<nlohmann::json> readInstalledRecord(const fs::path& stateFolder) {
    const fs::path file = installedRecordFile(stateFolder);
    if (!fs::exists(fs::symlink_status(file))) return std::nullopt;
    return nlohmann::json::parse(read(file));
}

fs::path releaseDirectory(std::string_view revision) { return homeDirectory() / "Versions" / std::string(revision); }

fs::path executable() {
    fs::path path = os::executablePath();
    if (path.empty()) throw std::runtime_error("Cannot locate updater.");
    return fs::canonical(path);
}

fs::path ownInstallation() { return executable().parent_path().parent_path().parent_path(); }

std::string read(const fs::path& file) {
    // Close-on-exec: a game started by another thread meanwhile must not inherit it.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw std::runtime_error("Cannot read " + file.string());
    std::string text;
    char buffer[65536];
    while (true) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // A folder or a failing disk opens fine and fails on the first read; the user
        // gets the same sentence as for a file that cannot be opened.
        if (got < 0) throw std::runtime_error("Cannot read " + file.string());
        if (got == 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace bwd
