#pragma once

#include <cstddef>
#include <string>

namespace bwd {

// `bytes` random bytes (libsodium) as 2 * bytes lowercase hexadecimal characters.
std::string randomHex(std::size_t bytes);

}  // namespace bwd
