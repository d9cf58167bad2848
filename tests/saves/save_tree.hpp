#pragma once

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <string_view>

namespace bwd::testing {

// A revision made of one repeated hexadecimal digit, such as 40 times 'a'.
std::string revision(char digit);

// The per-release folder and its save folder below a support folder.
std::filesystem::path releaseFolder(const std::filesystem::path& support, std::string_view revision);
std::filesystem::path savesFolder(const std::filesystem::path& support, std::string_view revision);

// A fixed point in time, plus `seconds`; nanoseconds included, so that a copy that
// keeps only whole seconds shows.
std::filesystem::file_time_type moment(int seconds);

// Writes a file (creating its folders) and gives it the modification time.
void writeFileAt(const std::filesystem::path& file, std::string_view bytes, std::filesystem::file_time_type time);

struct TreeEntry {
    std::filesystem::file_type type = std::filesystem::file_type::none;
    std::string bytes;  // file content, or link target
    std::filesystem::file_time_type time{};

    bool operator==(const TreeEntry&) const = default;
};
// Lets a failing comparison name the type, size and time instead of dumping bytes.
void PrintTo(const TreeEntry& entry, std::ostream* out);

// Everything below a folder, by relative path, without following links.
std::map<std::string, TreeEntry> snapshot(const std::filesystem::path& folder);

// Names in a folder, sorted.
std::string listing(const std::filesystem::path& folder);

}  // namespace bwd::testing
