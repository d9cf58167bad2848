#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace bwd {

// Classifies a quick channel check against the installed release: 0 the installed
// release is current, 1 another release is published, 2 none is published, 3 the
// check failed. Never throws for failures of fetchChannel.
int checkInstalledRelease(const std::string& installedRevision, const std::function<nlohmann::json()>& fetchChannel);

}  // namespace bwd
