#pragma once

#include <curl/curl.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include "support/temp_dir.hpp"

namespace bwd::testing {

// The program initialises libcurl once at start-up, before any thread runs; so do
// the tests.
inline const bool curlReady = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;

// Deterministic content of n bytes.
inline std::string content(std::size_t n, unsigned seed = 1) {
    std::mt19937 random(seed);
    std::string bytes(n, '\0');
    for (auto& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// A tmpfs of a fixed size mounted at a folder, optionally read-only, unmounted when
// the owner goes away: real volume figures and a real read-only location.
class TmpfsMount {
public:
    TmpfsMount(const std::filesystem::path& at, std::uint64_t bytes, bool readOnly = false) : at_(at) {
        std::filesystem::create_directories(at);
        const std::string options = "size=" + std::to_string(bytes);
        if (::mount("tmpfs", at.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, options.c_str()) != 0)
            throw std::runtime_error("cannot mount a tmpfs at " + at.string());
    }
    ~TmpfsMount() { ::umount2(at_.c_str(), MNT_DETACH); }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

private:
    std::filesystem::path at_;
};

// Every test works in its own folder with its own HOME.
class NetTest : public ::testing::Test {
protected:
    TempDir temp;
    ScopedHome home{temp.path()};
};

}  // namespace bwd::testing
