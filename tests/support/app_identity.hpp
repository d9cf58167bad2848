#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/locations.hpp"
#include "support/temp_dir.hpp"

namespace bwd::testing {

// The revision that an app's release identity names: which release the app holds.
inline std::string revisionOf(const std::filesystem::path& app) {
    return nlohmann::json::parse(readFile(app / releasePath)).at("revision").get<std::string>();
}

}  // namespace bwd::testing
