#pragma once

#include <filesystem>

namespace bwd::testing {

// A small tmpfs (or a bind mount of another folder) at a folder, detached again
// when the owner goes away. Tests run as root, so only a read-only mount, not mode
// bits, makes a folder unwritable.
class ScopedMount {
public:
    // A fresh, empty, writable tmpfs.
    explicit ScopedMount(const std::filesystem::path& at);
    // The folder `from` seen again at `at`.
    ScopedMount(const std::filesystem::path& from, const std::filesystem::path& at);
    ~ScopedMount();
    ScopedMount(const ScopedMount&) = delete;
    ScopedMount& operator=(const ScopedMount&) = delete;

    void setReadOnly(bool readOnly);

private:
    std::filesystem::path at_;
    bool bind_ = false;
};

}  // namespace bwd::testing
