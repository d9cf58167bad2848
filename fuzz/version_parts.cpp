// `versionParts` accepts only one to four dotted groups of digits and never fails
// in any other way than its two documented errors.
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "release/version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto parts = bwd::versionParts(text);
        int dots = 0;
        for (char c : text) {
            if (c == '.') ++dots;
            else if (c < '0' || c > '9') std::abort();
        }
        if (dots > 3) std::abort();
        for (int part : parts) {
            if (part < 0) std::abort();
        }
    } catch (const std::out_of_range&) {
    } catch (const std::runtime_error&) {
    }
    return 0;
}
