#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace bwd::testing {

// A small tmpfs (or a bind mount of another folder) at a folder, detached again
// when the owner goes away. Tests run as root, so only a read-only mount, not mode
// bits, makes a folder unwritable.
class ScopedMount {
public:
    // A fresh, empty, writable tmpfs.
    explicit ScopedMount(const std::filesystem::path& at);
    // A fresh, empty, writable tmpfs of `bytes`: a volume whose free space the test
    // knows and can use up.
    ScopedMount(const std::filesystem::path& at, std::uint64_t bytes);
    // The folder `from` seen again at `at`.
    ScopedMount(const std::filesystem::path& from, const std::filesystem::path& at);
    // A fresh tmpfs from which no program may run, with room for a copy of the
    // updater (a sanitizer build's too: tmpfs takes only what it holds).
    static ScopedMount noExec(const std::filesystem::path& at);
    ~ScopedMount();
    ScopedMount(const ScopedMount&) = delete;
    ScopedMount& operator=(const ScopedMount&) = delete;

    void setReadOnly(bool readOnly);

private:
    ScopedMount(const std::filesystem::path& at, unsigned long flags, std::string options);

    std::filesystem::path at_;
    std::string options_;  // a remount keeps the tmpfs's size
    bool bind_ = false;
};

// A tmpfs at a folder, filled by `fill` while still writable and then remounted
// read-only: a real read-only volume, which even root cannot write.
class ReadOnlyMount {
public:
    ReadOnlyMount(const std::filesystem::path& at, const std::function<void(const std::filesystem::path&)>& fill = {});

    void makeWritable() { mount_.setReadOnly(false); }

private:
    ScopedMount mount_;
};

}  // namespace bwd::testing
