/*
 * Runs a program in a child process with standard output and error sent to one file, and returns
 * its exit code; the form without a file uses a scratch folder and reads the output back once the
 * child has ended.
 */
#include "support/program.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace bwd::testing {
namespace fs = std::filesystem;

ProgramResult runProgram(const std::vector<std::string>& argv) {
    TempDir scratch;
    const fs::path output = scratch / "output";
    ProgramResult result;
    result.code = runProgram(argv, output);
    result.output = readFile(output);
    return result;
}

int runProgram(const std::vector<std::string>& argv, const fs::path& output) {
    return Child(execWithOutputTo(argv, output)).exitCode();
}

std::function<int()> execWithOutputTo(std::vector<std::string> argv, fs::path output) {
    return [argv = std::move(argv), output = std::move(output)]() mutable {
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        std::vector<char*> args;
        for (auto& argument : argv) args.push_back(argument.data());
        // execvp finds the end of the arguments by this null pointer. It returns only on failure,
        // so the 127 below means the program never started.
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        return 127;
    };
}

}  // namespace bwd::testing
