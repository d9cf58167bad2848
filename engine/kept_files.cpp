#include "engine/kept_files.hpp"


#include <bwd/settings.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/locations.hpp"
#include "engine/opened_folder.hpp"
#include "fs/paths.hpp"
#include "platform/platform.hpp"
#include "release/key_document.hpp"
#include "release/seal.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

// Makes `folder` / `rel` a real folder, component by component, never through a
// link: what the player put inside the kept folder cannot send a move elsewhere.
fs::path realFolders(const fs::path& folder, const fs::path& rel) {
    fs::path at = folder;
    for (const fs::path& part : rel) {
        at /= part;
        if (isRealFolder(at)) continue;
        if (!fs::create_directory(at) || !isRealFolder(at))
            throw fs::filesystem_error("cannot keep a file aside", at, std::make_error_code(std::errc::not_a_directory));
    }
    return at;
}

}  // namespace

fs::path keptFolder(const fs::path& root) {
    return root.parent_path() / (root.stem().string() + " (files kept by the repair)");
}

void keepAside(const fs::path& root, const fs::path& rel) {
    const fs::path kept = keptFolder(root);
    if (present(kept) && !isRealFolder(kept)) throw std::runtime_error("Unsafe installation staging path.");
    fs::create_directories(kept);
    const fs::path parent = realFolders(kept, rel.parent_path());
    const OpenedFolder from(root / rel.parent_path());
    for (int copy = 1;; ++copy) {
        fs::path name = rel.filename();
        if (copy > 1) name += " (" + std::to_string(copy) + ")";
        if (os::renameNoReplace(root / rel, parent / name)) return;
        if (errno != EEXIST)
            throw fs::filesystem_error("cannot keep a file aside", root / rel, parent / name,
                                       std::error_code(errno, std::generic_category()));
    }
}

std::vector<std::string> unnamedEntries(const fs::path& root, const std::unordered_set<std::string>& named) {
    std::vector<std::string> unnamed;
    if (!isRealFolder(root)) return unnamed;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(root).string();
        if (named.count(rel)) continue;
        unnamed.push_back(rel);
        // Nothing inside an unnamed folder is named either.
        if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
    }
    std::sort(unnamed.begin(), unnamed.end());
    return unnamed;
}

KeptFiles keepPlayersEntries(const fs::path& root, const std::vector<ManifestEntry>& files) {
    KeptFiles kept{keptFolder(root), {}};
    // A game that went away, or one without a seal (a build never published), has
    // nothing to tell apart; the switch that follows says what is wrong with it.
    if (!isRealFolder(root) || !present(root / sealPath)) return kept;
    std::unordered_set<std::string> named;
    for (const ManifestEntry& entry : files) named.insert(relative(entry.path));
    try {
        for (const ManifestEntry& entry : sealEntries(read(root / sealPath), sealKeys(root)))
            named.insert(relative(entry.path));
    } catch (const std::exception& error) {
        // A game moved away while the question was open fails the read: nothing is
        // left to keep aside, and the switch that follows tells the player.
        if (isRealFolder(root) && present(root / sealPath))
            std::fprintf(stderr, "The installed game's own entries are unknown, none is kept aside: %s\n", error.what());
        return kept;
    }
    named.insert(std::string(sealFolder));
    named.insert(std::string(sealPath));
    kept.paths = unnamedEntries(root, named);
    for (const std::string& rel : kept.paths) keepAside(root, rel);
    return kept;
}

}  // namespace bwd
