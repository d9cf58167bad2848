#pragma once

// Options for every strace run of the tests. LeakSanitizer cannot work under ptrace
// (it stops the process's threads to scan them, which a tracer already does), so a
// program that a test traces keeps every sanitizer check but the leak check; the
// same code runs untraced in other tests, where leaks are still found.

#include <cstdlib>
#include <string>
#include <vector>

namespace bwd::testing {

inline std::vector<std::string> straceEnvironment() {
    const char* options = std::getenv("ASAN_OPTIONS");
    std::string value = options && *options ? std::string(options) + ":" : std::string();
    return {"-E", "ASAN_OPTIONS=" + value + "detect_leaks=0"};
}

// The command line that runs `argv` under strace with `options`, following its
// children and keeping strace's own notes out of the program's output.
inline std::vector<std::string> traced(const std::vector<std::string>& options, const std::vector<std::string>& argv) {
    std::vector<std::string> all{"strace", "-f", "-qq"};
    for (const std::string& option : straceEnvironment()) all.push_back(option);
    all.insert(all.end(), options.begin(), options.end());
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

}  // namespace bwd::testing
