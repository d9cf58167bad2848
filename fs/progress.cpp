/*
 * Turns byte counts and Progress values into status texts, choosing the wording by the value's
 * step.
 */
#include "fs/progress.hpp"

#include <charconv>

namespace bwd {
// A non-zero amount that would round to 0.0, or show as 0.1 while below it, is "<0.1".
std::string mebibytes(std::uint64_t bytes) {
    // 0.1 MiB is 104857.6 bytes, so 104857 is the last whole count below it; 104858 already prints
    // as "0.1".
    if (bytes >= 1 && bytes <= 104857) return "<0.1";
    char text[64];
    auto [end, ec] = std::to_chars(text, text + sizeof text, static_cast<double>(bytes) / 1048576.0,
                                   std::chars_format::fixed, 1);
    return std::string(text, ec == std::errc() ? end : text);
}

std::string downloadProgress(std::uint64_t done, std::uint64_t total) {
    // Capped before the subtraction below, which would otherwise wrap to a huge remainder when
    // done exceeds total.
    const std::uint64_t shown = done < total ? done : total;
    return "Downloading " + mebibytes(shown) + " MiB / " + mebibytes(total) + " MiB (" + mebibytes(total - shown) +
           " MiB remaining)";
}

std::string reconnectingText(std::uint64_t secondsLeft) {
    return "Connection lost. Retrying in " + std::to_string(secondsLeft) + " s\u2026";
}

std::string progressText(const Progress& value) {
    switch (value.step) {
    case ProgressStep::Downloading:
        return downloadProgress(value.done, value.total);
    case ProgressStep::Reconnecting:
        return reconnectingText(value.secondsLeft);
    case ProgressStep::Files:
        break;
    }
    // Files values arrive with their text ready made.
    return value.item;
}

}  // namespace bwd
