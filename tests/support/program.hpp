#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace bwd::testing {

struct ProgramResult {
    int code = 0;        // exit status, or -signal
    std::string output;  // standard output and error together
};

// Runs a program (found on PATH when the name has no slash) with arguments and
// waits for it.
ProgramResult runProgram(const std::vector<std::string>& argv);

// The same with its standard output and error going to `output`, where the test
// reads them after a failure. Returns the exit status, or -signal.
int runProgram(const std::vector<std::string>& argv, const std::filesystem::path& output);

// The body of a child process (support/child.hpp) that runs the program with its
// standard output and error going to `output`; 127 when it cannot be started.
std::function<int()> execWithOutputTo(std::vector<std::string> argv, std::filesystem::path output);

}  // namespace bwd::testing
