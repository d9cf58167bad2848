#pragma once

#include <exception>
#include <functional>
#include <string>

namespace bwd::testing {

// The text of the exception an action throws, or "no error" when it throws none:
// lets a table of cases name the expected outcome of each, success included.
inline std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

}  // namespace bwd::testing
