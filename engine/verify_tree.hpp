#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "fs/hash.hpp"

namespace bwd {

// Proves that the tree at folder is what the manifest lists: every folder a real
// folder, every file link-free with its size and hash, every link with its text and
// resolving inside the tree, and the permission bits of folders and files. Entries
// that the manifest does not list are not looked at. progress hears
// "Verifying <name>" per entry.
void verifyTree(const std::filesystem::path& folder, const nlohmann::json& manifest,
                const TextProgress& progress = {});

}  // namespace bwd
