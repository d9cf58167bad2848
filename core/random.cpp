#include "core/random.hpp"

#include <sodium.h>

#include <stdexcept>
#include <vector>

namespace bwd {

std::string randomHex(std::size_t bytes) {
    // Idempotent; makes the helper safe to call before the entry point has set up
    // libsodium (tests, tools).
    if (sodium_init() < 0) throw std::runtime_error("Cannot initialise libsodium.");
    std::vector<unsigned char> raw(bytes);
    randombytes_buf(raw.data(), raw.size());
    std::string hex(bytes * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
    hex.pop_back();
    return hex;
}

}  // namespace bwd
