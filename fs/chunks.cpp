#include "fs/chunks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "fs/safe_open.hpp"
#include "platform/unique_fd.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

// A gear hash: one random number per byte value, shifted in. Bit k of the hash
// depends on the last k + 1 bytes, so the cut test reads the top bits, which see the
// last 64 bytes. The numbers come from a fixed generator (splitmix64) so that every
// build cuts alike.
constexpr std::array<std::uint64_t, 256> gearTable() {
    std::array<std::uint64_t, 256> table{};
    std::uint64_t state = 0x42574447454152ull;  // "BWDGEAR"
    for (auto& value : table) {
        state += 0x9e3779b97f4a7c15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        value = z ^ (z >> 31);
    }
    return table;
}
constexpr std::array<std::uint64_t, 256> gear = gearTable();

// A cut where the top 18 bits are all zero: once in 2^18 bytes (256 KiB) on
// average. Chosen by measurement: 48 seeded 64 MiB incompressible packs, 1 MiB of
// new bytes written into the middle of each, cut before and after (bench/engine
// `chunks` runs 16 of them with the rule in force):
//   cut once in   longest   chunks   manifest   added: median   most
//   2^20 (1 MiB)  4 MiB        53     4.8 KiB        2.6 MiB     7.3 MiB
//   2^19          2 MiB        88     8.0 KiB        2.1 MiB     4.4 MiB
//   2^18          2 MiB       128    11.6 KiB        1.8 MiB     2.6 MiB
//   2^17          2 MiB       172    15.6 KiB        1.5 MiB     2.7 MiB
// (chunks and manifest: of the whole pack, the requests of a first download and
// its chunk list). 2^18 keeps every change of this size well under 4 MiB; 2^17
// saves little more for a third more requests and manifest. A longest chunk of
// 4 MiB cuts the same as 2 MiB at 2^18 on random bytes (the cut point is missing
// that long once in a thousand chunks); 1 MiB, where forced cuts are frequent,
// made the resynchronisation after a change worse (up to 3.3 MiB).
constexpr std::uint64_t cutMask = ~std::uint64_t{0} << 46;

}  // namespace

std::size_t chunkLength(const unsigned char* data, std::size_t size, bool last) {
    if (size <= minChunkBytes) return last ? size : minChunkBytes;
    const std::size_t end = std::min(size, longestCutBytes);
    std::uint64_t hash = 0;
    // The hash starts 64 bytes before the least length, so that the first place a
    // chunk may end already sees a full window.
    for (std::size_t i = minChunkBytes - 64; i < end; ++i) {
        hash = (hash << 1) + gear[data[i]];
        if (i >= minChunkBytes && (hash & cutMask) == 0) return i + 1;
    }
    return end;
}

void eachChunk(const fs::path& file, const std::function<void(std::uint64_t, std::string_view)>& chunk) {
    // The file may be the player's, and may have become a FIFO since it was looked at.
    const UniqueFd in = openRegularFile(file, AtLink::Refuse);
    if (!in) throw fs::filesystem_error("cannot read file", file, std::error_code(errno, std::generic_category()));
    std::vector<unsigned char> buffer(2 * longestCutBytes);
    std::size_t start = 0;
    std::size_t filled = 0;
    std::uint64_t offset = 0;
    bool atEnd = false;
    while (true) {
        // Keep at least one longest chunk ahead of the cut, unless the file ends first.
        if (!atEnd && filled - start < longestCutBytes) {
            std::memmove(buffer.data(), buffer.data() + start, filled - start);
            filled -= start;
            start = 0;
            while (!atEnd && filled < buffer.size()) {
                const ssize_t n = ::read(in.get(), buffer.data() + filled, buffer.size() - filled);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0)
                    throw fs::filesystem_error("cannot read file", file,
                                               std::error_code(errno, std::generic_category()));
                if (n == 0) atEnd = true;
                filled += static_cast<std::size_t>(n);
            }
        }
        if (start == filled) return;
        const std::size_t length = chunkLength(buffer.data() + start, filled - start, atEnd);
        chunk(offset, std::string_view(reinterpret_cast<const char*>(buffer.data() + start), length));
        start += length;
        offset += length;
    }
}

}  // namespace bwd
