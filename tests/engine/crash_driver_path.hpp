#pragma once

#include <string>

namespace bwd::testing {

// The crash driver of the engine's tests: runs an update, a first installation or a
// recovery in a process of its own.
std::string crashDriver();

}  // namespace bwd::testing
