#include "support/program.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "support/temp_dir.hpp"

namespace bwd::testing {
namespace fs = std::filesystem;

ProgramResult runProgram(const std::vector<std::string>& argv) {
    TempDir scratch;
    const fs::path output = scratch / "output";
    std::vector<char*> args;
    std::vector<std::string> copies = argv;
    for (auto& arg : copies) args.push_back(arg.data());
    args.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    ProgramResult result;
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    result.output = readFile(output);
    return result;
}

std::function<int()> execWithOutputTo(std::vector<std::string> argv, fs::path output) {
    return [argv = std::move(argv), output = std::move(output)]() mutable {
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        std::vector<char*> args;
        for (auto& argument : argv) args.push_back(argument.data());
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        return 127;
    };
}

}  // namespace bwd::testing
