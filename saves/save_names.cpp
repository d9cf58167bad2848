#include "saves/save_names.hpp"

#include <algorithm>
#include <filesystem>

namespace bwd {

bool isSaveName(std::string_view name) {
    constexpr std::string_view prefix = "brin.s";
    if (!name.starts_with(prefix)) return false;
    const std::string_view slot = name.substr(prefix.size());
    return (slot.size() == 2 || slot.size() == 3) &&
           std::all_of(slot.begin(), slot.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isThumbnailOf(std::string_view name, std::string_view save) {
    if (!name.starts_with(save) || !name.substr(save.size()).starts_with(".hd.")) return false;
    // Judged like a path's extension, so "brin.s07.hd..png" (extension ".png") counts
    // and "brin.s07.hd.png.bak" does not.
    return std::filesystem::path(name).extension() == ".png";
}

}  // namespace bwd
