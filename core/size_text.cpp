#include "core/size_text.hpp"

#include <charconv>
#include <cmath>

namespace bwd {

namespace {

constexpr SizeUnit units[] = {
    {std::uint64_t{1} << 10, "KiB"},
    {std::uint64_t{1} << 20, "MiB"},
    {std::uint64_t{1} << 30, "GiB"},
    {std::uint64_t{1} << 40, "TiB"},
};

// The figure as it will be written, so that the unit is chosen by what the player
// reads (999.96 KiB reads "1000.0" and so takes the next unit).
double rounded(std::uint64_t bytes, SizeUnit unit) {
    return std::round(static_cast<double>(bytes) / static_cast<double>(unit.bytes) * 10.0) / 10.0;
}

}  // namespace

SizeUnit sizeUnit(std::uint64_t bytes) {
    if (bytes < 1000) return {};
    for (const SizeUnit& unit : units) {
        if (rounded(bytes, unit) < 1000.0) return unit;
    }
    return units[std::size(units) - 1];
}

std::string sizeFigure(std::uint64_t bytes, SizeUnit unit) {
    if (unit.bytes == 1) return std::to_string(bytes);
    const double figure = rounded(bytes, unit);
    if (bytes != 0 && figure < 0.1) return "<0.1";
    char text[64];
    auto [end, ec] = std::to_chars(text, text + sizeof text, figure, std::chars_format::fixed, 1);
    return std::string(text, ec == std::errc() ? end : text);
}

std::string sizeText(std::uint64_t bytes) {
    if (bytes == 1) return "1 byte";
    const SizeUnit unit = sizeUnit(bytes);
    return sizeFigure(bytes, unit) + " " + unit.name;
}

}  // namespace bwd
