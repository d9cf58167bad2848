#include "release/version.hpp"

#include <stdexcept>
#include <string>

#include "platform/platform.hpp"

namespace bwd {

namespace {

// One to four groups of decimal digits separated by single dots: the language of
// "[0-9]+(\.[0-9]+){0,3}", matched by hand so that no input length can exhaust the
// stack of a backtracking matcher.
bool dottedVersion(std::string_view text) {
    int groups = 0;
    std::size_t i = 0;
    while (true) {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        if (i == start || ++groups > 4) return false;
        if (i == text.size()) return true;
        if (text[i] != '.') return false;
        ++i;
    }
}

}  // namespace

std::array<int, 4> versionParts(std::string_view text) {
    if (!dottedVersion(text)) throw std::runtime_error("Invalid minimum OS.");
    std::array<int, 4> parts{0, 0, 0, 0};
    std::size_t index = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        // std::stoi raises the standard out-of-range error for a piece beyond 32 bits.
        parts[index++] = std::stoi(std::string(text.substr(start, dot == std::string_view::npos ? dot : dot - start)));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

void compatibleOS(std::string_view minimum) {
    const std::string running = os::osVersion();
    if (running.empty()) throw std::runtime_error("Cannot determine macOS version.");
    const auto current = versionParts(running);
    const auto required = versionParts(minimum);
    if (current < required) throw std::runtime_error("This update requires macOS " + std::string(minimum) + ".");
}

}  // namespace bwd
