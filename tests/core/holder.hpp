#pragma once

#include <functional>
#include <memory>

#include "support/child.hpp"

namespace bwd::testing {

// Another process that takes something (locks, an installation) with `take` and
// holds it until the holder is killed or goes away. The constructor returns once the
// child holds it, and throws when `take` failed there.
class Holder {
public:
    explicit Holder(const std::function<std::shared_ptr<void>()>& take);
    pid_t pid() const { return child_->pid(); }
    // Ends the holder as a crash would; what it held goes with it.
    void kill();

private:
    std::unique_ptr<Child> child_;
};

}  // namespace bwd::testing
