#pragma once

#include <filesystem>
#include <vector>

namespace bwd {

// The absolute, lexically normal form of a folder, without a trailing separator.
std::filesystem::path normalFolder(const std::filesystem::path& folder);

// State of the in-window folder browser: the folder shown, its visible subfolders,
// the selected row and the first visible row. Row 0 is "Use this folder"; row k is
// entries[k - 1].
struct FolderBrowser {
    static constexpr int visibleRows = 7;

    std::filesystem::path current;
    std::vector<std::filesystem::path> entries;
    int selection = 0;
    int top = 0;

    // Shows start (made absolute).
    explicit FolderBrowser(const std::filesystem::path& start);
    // Reads the folder again: subfolders (links followed) whose names do not begin
    // with "."; entries that cannot be read are left out.
    void list();
    int rows() const { return static_cast<int>(entries.size()) + 1; }
    // Moves the selection by step rows, wrapping, and scrolls it into view.
    void move(int step);
    void open(const std::filesystem::path& folder);
    void up();
};

}  // namespace bwd
