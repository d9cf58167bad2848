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

}  // namespace bwd::testing
