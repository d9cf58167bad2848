#pragma once

// Game apps, installer images and catalog entries for the installation tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace bwd::testing {

inline constexpr const char* installerRoot = "Brinewood Remastered.app";

// A sample game app of `version`, with extra entries the options of the sample
// maker ask for, sealed with the development key.
std::filesystem::path sealedGame(const std::filesystem::path& app, const std::string& version,
                                 const std::vector<std::string>& options = {});
// Seals an app again after a test changed it.
void reseal(const std::filesystem::path& app);

// The catalog entry of an image made from `app`.
nlohmann::json releaseOf(const std::filesystem::path& app, const std::filesystem::path& image);

// Every entry below a folder as "path type mode [size|target]" lines, sorted.
std::vector<std::string> listing(const std::filesystem::path& root);

class InstallTest : public ::testing::Test {
protected:
    TempDir temp;
    ScopedHome home{temp.path()};
};

}  // namespace bwd::testing
