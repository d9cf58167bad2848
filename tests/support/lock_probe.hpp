#pragma once

#include <filesystem>

namespace bwd::testing {

// Whether a fresh process could take the lock at path right now: the only honest
// test of a lock that other processes must respect.
bool freeInAnotherProcess(const std::filesystem::path& path);

}  // namespace bwd::testing
