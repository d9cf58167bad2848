/*
 * Tells whether a parsed JSON number counts as an unsigned integer.
 */
#include "release/json_number.hpp"

#include <cstdint>

namespace bwd {

bool isUnsignedInteger(const nlohmann::json& value) {
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() > 0);
}

}  // namespace bwd
