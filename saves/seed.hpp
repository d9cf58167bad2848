#pragma once

#include <filesystem>
#include <string_view>

namespace bwd {

// Fills the "Saves" folder of release `revision` below the support folder `root`
// once, from the newest copy of every save slot in the other releases' folders.
// Nothing already in the folder is replaced and no symbolic link is followed.
// Without `force`, a release that already has its own settings file is left alone.
void seed(const std::filesystem::path& root, std::string_view revision, bool force);

}  // namespace bwd
