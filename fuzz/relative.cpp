// Whatever `relative` accepts must be a path that cannot leave the folder it is
// joined to.
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "fs/paths.hpp"

// Takes a runtime_error as a refusal; an exception of another type escapes and counts as a
// finding. Accepted text is checked whole, by component, then by byte.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string accepted;
    try {
        accepted = bwd::relative(text);
    } catch (const std::runtime_error&) {
        return 0;
    }
    // The empty test must precede front() and back(), which are undefined on an empty string.
    if (accepted != text || accepted.empty() || accepted.front() == '/' || accepted.back() == '/') std::abort();
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = accepted.find('/', start);
        // "a//b" yields "a", then an empty component at 2, which aborts.
        const std::string_view component =
            std::string_view(accepted).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (component.empty() || component == "." || component == "..") std::abort();
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // As signed char, UTF-8 bytes from 0x80 up would be negative and fail the 0x20 test.
    for (unsigned char c : accepted) {
        if (c < 0x20 || c == ':' || c == '\\') std::abort();
    }
    return 0;
}
