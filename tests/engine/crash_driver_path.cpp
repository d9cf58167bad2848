/*
 * Gives the tests the driver's path from the ENGINE_CRASH_DRIVER macro.
 */
#include "crash_driver_path.hpp"

namespace bwd::testing {

std::string crashDriver() { return ENGINE_CRASH_DRIVER; }

}  // namespace bwd::testing
