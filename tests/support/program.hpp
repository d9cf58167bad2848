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

// Runs a program (argv[0] a path) with arguments and waits for it.
ProgramResult runProgram(const std::vector<std::string>& argv);

// The body of a child process (support/child.hpp) that runs the program with its
// standard output and error going to `output`.
std::function<int()> execWithOutputTo(std::vector<std::string> argv, std::filesystem::path output);

}  // namespace bwd::testing
