#pragma once

// The full-game installer of an app: an installer image in an update-service tree,
// the web site's download link to it, and the catalog that a launcher build takes.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "release/keys.hpp"

namespace bwd::publish {

// Seals the app, writes its image to TREE/releases/images/<sha256>.dmg (a name no
// rebuild can reuse) with TREE/releases/versions/<version>/download.dmg a link to
// it (for catalogs that name the version), points the web site's "/mac" link at
// the image in TREE/redirects.map, and returns the full-game catalog naming it
// (indented JSON text, keys in catalog order).
std::string publishInstaller(const std::filesystem::path& app, const std::filesystem::path& tree,
                             const SecretKey& key, const std::string& minimumOs);

}  // namespace bwd::publish
