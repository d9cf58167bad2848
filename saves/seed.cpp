#include "saves/seed.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "fs/atomic.hpp"
#include "platform/unique_fd.hpp"
#include "fs/hash.hpp"
#include "saves/publish.hpp"
#include "saves/save_names.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

bool isRealDirectory(const fs::directory_entry& entry) {
    return entry.symlink_status().type() == fs::file_type::directory;
}

bool isRealFile(const fs::directory_entry& entry) {
    return entry.symlink_status().type() == fs::file_type::regular;
}

struct Candidate {
    fs::path path;
    fs::file_time_type time;
};

// Slot name -> the copy to import: the newest one, and on equal times the one with
// the greater path, so that the choice does not depend on the order of listing.
std::map<std::string, Candidate> collectCandidates(const fs::path& versions, const fs::path& folder) {
    std::map<std::string, Candidate> chosen;
    for (const fs::directory_entry& release : fs::directory_iterator(versions)) {
        if (!isRealDirectory(release) || release.path() == folder) continue;
        if (!bwd::isLowerHex(release.path().filename().string(), 40)) continue;
        const fs::directory_entry other(release.path() / "Saves");
        if (!isRealDirectory(other)) continue;
        for (const fs::directory_entry& file : fs::directory_iterator(other.path())) {
            const std::string name = file.path().filename().string();
            if (!isRealFile(file) || !isSaveName(name)) continue;
            Candidate candidate{file.path(), fs::last_write_time(file.path())};
            auto [found, added] = chosen.try_emplace(name, candidate);
            if (added) continue;
            const Candidate& current = found->second;
            if (candidate.time > current.time ||
                (candidate.time == current.time && candidate.path.native() > current.path.native()))
                found->second = std::move(candidate);
        }
    }
    return chosen;
}

std::vector<fs::path> thumbnailsOf(const fs::path& save) {
    std::vector<fs::path> thumbnails;
    const std::string name = save.filename().string();
    for (const fs::directory_entry& file : fs::directory_iterator(save.parent_path())) {
        if (isRealFile(file) && isThumbnailOf(file.path().filename().string(), name)) thumbnails.push_back(file.path());
    }
    return thumbnails;
}

// The marker claims that every published save is in place, so the folder's new
// names are flushed before it is written, and the marker itself after.
void recordSeeded(const fs::path& saves, const fs::path& marker) {
    constexpr std::string_view text = "1\n";
    try {
        bwd::syncDirectory(saves);
    } catch (const std::exception&) {
        throw std::runtime_error("Could not record saved-game migration.");
    }
    bwd::UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) throw std::runtime_error("Could not record saved-game migration.");
    ssize_t written;
    do {
        written = ::write(fd.get(), text.data(), text.size());
    } while (written < 0 && errno == EINTR);
    if (written != static_cast<ssize_t>(text.size()) || ::fsync(fd.get()) != 0)
        throw std::runtime_error("Could not record saved-game migration.");
    try {
        bwd::syncDirectory(marker.parent_path());
    } catch (const std::exception&) {
        throw std::runtime_error("Could not record saved-game migration.");
    }
}

}  // namespace

void seed(const fs::path& root, std::string_view revision, bool force) {
    if (!bwd::isLowerHex(revision, 40)) throw std::runtime_error("Invalid save revision.");
    const fs::path versions = root / "Versions";
    const fs::path folder = versions / std::string(revision);
    const fs::path saves = folder / "Saves";
    const fs::path marker = folder / "saves-initialized";

    // Both tests follow links; one that leads nowhere (dangling, or a loop) counts
    // as absent here, and a linked marker is refused below.
    std::error_code error;
    if (fs::exists(fs::status(marker, error))) return;
    // The game already ran in this release and made its own settings; its save
    // folder is its own business.
    if (!force && fs::exists(fs::status(folder / "scummvm.ini", error))) return;
    for (const fs::path& path : {versions, folder, saves, marker}) {
        if (fs::is_symlink(fs::symlink_status(path))) throw std::runtime_error("Unsafe saved-game folder.");
    }
    fs::create_directories(saves);

    for (const auto& [name, candidate] : collectCandidates(versions, folder)) {
        if (fs::exists(fs::symlink_status(saves / name))) continue;  // the release has this slot already
        // Thumbnails first, so that a save never appears without the images the
        // game shows for it.
        for (const fs::path& thumbnail : thumbnailsOf(candidate.path)) publish(thumbnail, saves);
        publish(candidate.path, saves);
    }
    recordSeeded(saves, marker);
}

}  // namespace bwd
