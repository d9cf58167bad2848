#pragma once

#include <filesystem>

namespace bwd::testing {

// The updater inside a game or launcher app.
inline std::filesystem::path updater(const std::filesystem::path& app) { return app / "Contents/MacOS/bwd-updater"; }

}  // namespace bwd::testing
