#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace bwd::testing {

// `size` bytes that compress to nothing and repeat for the same seed.
inline std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937_64 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(generator());
    return bytes;
}

}  // namespace bwd::testing
