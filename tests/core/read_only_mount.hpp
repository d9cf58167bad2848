#pragma once

#include <filesystem>
#include <functional>

namespace bwd::testing {

// A small tmpfs mounted at an existing folder, filled by `fill` while still writable
// and then remounted read-only: a real read-only volume, which even root cannot
// write. The destructor unmounts it before the test's folder is removed.
class ReadOnlyMount {
public:
    ReadOnlyMount(const std::filesystem::path& at, const std::function<void(const std::filesystem::path&)>& fill = {});
    ~ReadOnlyMount();
    ReadOnlyMount(const ReadOnlyMount&) = delete;
    ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;

    void makeWritable();

private:
    std::filesystem::path at_;
};

}  // namespace bwd::testing
