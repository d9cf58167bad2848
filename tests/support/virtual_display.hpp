#pragma once

#include <memory>
#include <string>

#include "support/child.hpp"

namespace bwd::testing {

// An Xvfb server of its own on a free display with one screen of the given size,
// for the life of the object. `name()` is empty when it did not start.
class VirtualDisplay {
public:
    explicit VirtualDisplay(int width = 1280, int height = 1024);
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    const std::string& name() const { return display_; }

private:
    std::unique_ptr<Child> server_;
    std::string display_;
};

}  // namespace bwd::testing
