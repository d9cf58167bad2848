/*
 * Keeps a folder listing with a selected row and a scroll offset. Opening a folder or its parent
 * resets both before relisting, while relisting alone only clamps the selection. Moves count the
 * extra first row, so wrapping works even without subfolders.
 */
#include "ui/folder_browser.hpp"

#include <algorithm>
#include <system_error>

namespace bwd {
namespace fs = std::filesystem;

fs::path normalFolder(const fs::path& folder) {
    fs::path normal = fs::absolute(folder).lexically_normal();
    // A trailing separator leaves an empty filename: `/a/b/` becomes `/a/b`, while a root stays
    // whole.
    if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
    return normal;
}

FolderBrowser::FolderBrowser(const fs::path& start) : current(normalFolder(start)) { list(); }

void FolderBrowser::list() {
    entries.clear();
    std::error_code error;
    fs::directory_iterator it(current, error);
    // A folder that cannot be listed simply shows no subfolders.
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        const fs::path& entry = it->path();
        const std::string name = entry.filename().string();
        if (name.empty() || name[0] == '.') continue;
        std::error_code statError;
        if (fs::is_directory(entry, statError)) entries.push_back(entry);
    }
    std::sort(entries.begin(), entries.end());
    selection = std::clamp(selection, 0, static_cast<int>(entries.size()));
}

void FolderBrowser::move(int step) {
    const int count = rows();
    // Adding `count` makes a negative remainder wrap: from row 0 of 5, step -1 gives 4.
    selection = ((selection + step) % count + count) % count;
    top = std::min(top, selection);
    if (selection >= top + visibleRows) top = selection - (visibleRows - 1);
}

void FolderBrowser::open(const fs::path& folder) {
    current = folder;
    selection = top = 0;
    list();
}

// The parent of a root is the root itself, so this just relists it.
void FolderBrowser::up() { open(current.parent_path()); }

}  // namespace bwd
