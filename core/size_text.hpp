#pragma once

#include <cstdint>
#include <string>

namespace bwd {

// The unit a size is written in: whole bytes below 1000 bytes, otherwise the
// binary unit (KiB, MiB, GiB, TiB) in which the figure reads from 1.0 to 999.9, so
// that no figure the player reads has more than three digits before its point.
struct SizeUnit {
    std::uint64_t bytes = 1;
    const char* name = "bytes";
};
SizeUnit sizeUnit(std::uint64_t bytes);

// The figure of `bytes` in `unit`, without the unit: whole bytes ("368"), or one
// decimal rounded to the nearest in the classic notation ("12.5"); a non-zero
// amount that would read as 0.0 is "<0.1". The progress display writes what is done
// in the unit of the total with it.
std::string sizeFigure(std::uint64_t bytes, SizeUnit unit);

// Every size the player reads: "1 byte", "368 bytes", "1.5 KiB", "288.0 MiB",
// "11.0 GiB".
std::string sizeText(std::uint64_t bytes);

}  // namespace bwd
