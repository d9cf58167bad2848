#pragma once

#include <filesystem>

#include "fs/hash.hpp"

namespace bwd {

// Refuses a game app (installed, or a stage before activation) whose signature does
// not hold, "The updated Mac app signature is invalid.", or that lacks its game
// executable, "The updated launcher is missing.". It reads every file of the app
// that the record of its files (`recordFor`) does not vouch for: `progress` hears
// about it now and then, and ends the check by throwing.
void verifyPlatform(const std::filesystem::path& app, const TextProgress& progress = {});

}  // namespace bwd
