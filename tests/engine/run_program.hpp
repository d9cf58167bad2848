#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace bwd::testing {

// Runs a program (found on PATH when the name has no slash) with its standard
// output and error going to `output`, and waits for it. Returns its exit code, or
// minus the signal that ended it.
int runProgram(const std::vector<std::string>& argv, const std::filesystem::path& output);

// The crash driver of the engine's tests: runs an update, a first installation or a
// recovery in a process of its own.
std::string crashDriver();

}  // namespace bwd::testing
