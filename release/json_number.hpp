#pragma once

#include <nlohmann/json.hpp>

namespace bwd {

// A JSON integer written without sign, fraction or exponent. The reader keeps any
// number written with a minus sign as a signed integer, so a signed zero can only
// come from "-0", which is not an unsigned integer; a positive signed value only
// comes from a document built in code, where it means the same as the unsigned one.
bool isUnsignedInteger(const nlohmann::json& value);

}  // namespace bwd
