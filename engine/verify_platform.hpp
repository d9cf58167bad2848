#pragma once

#include <filesystem>

namespace bwd {

// Refuses a game app (installed, or a stage before activation) whose signature does
// not hold, "The updated Mac app signature is invalid.", or that lacks its game
// executable, "The updated launcher is missing.".
void verifyPlatform(const std::filesystem::path& app);

}  // namespace bwd
