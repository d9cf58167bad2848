/*
 * Takes the lock in a child process and reports through its exit code: 0 when taken, 1 when Lock
 * throws.
 */
#include "support/lock_probe.hpp"

#include <exception>

#include "core/lock.hpp"
#include "support/child.hpp"

namespace bwd::testing {

bool freeInAnotherProcess(const std::filesystem::path& path) {
    Child child([&] {
        try {
            Lock taken(path);
        } catch (const std::exception&) {
            return 1;
        }
        return 0;
    });
    return child.exitCode() == 0;
}

}  // namespace bwd::testing
