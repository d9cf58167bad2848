#pragma once

// Content-defined chunks of large files. The cut points depend only on the bytes
// around them, so an insertion or a change inside a file moves only the chunks it
// touches: the rest keep their bytes, and so their digests, from one release to the
// next. Publisher and launcher cut with these same constants, which are part of the
// manifest format: changing any of them makes every chunk of every file new.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace bwd {

// What a manifest may hold: no chunk shorter (but a file's last) or longer than
// these. Launchers in the field refuse any other length, so these stay as they are;
// the cutter works inside them.
inline constexpr std::size_t minChunkBytes = std::size_t{256} << 10;
inline constexpr std::size_t maxChunkBytes = std::size_t{4} << 20;
// The longest chunk the cutter makes: where no cut point comes within it, the chunk
// ends here. Cut points come once in 256 KiB past the least length (a chunk of
// about 512 KiB on average), so one is missing for this long in under one chunk in
// a thousand, and a change costs its own bytes and about half a chunk on either
// side (the measurement is beside the cut rule in chunks.cpp).
inline constexpr std::size_t longestCutBytes = std::size_t{2} << 20;
static_assert(longestCutBytes >= minChunkBytes && longestCutBytes <= maxChunkBytes,
              "the cutter must make chunks that every launcher accepts");
// The most chunks a file of `bytes` bytes can be cut into: all but the last hold at
// least `minChunkBytes`. A chunk list is judged against it before it is kept.
inline constexpr std::uint64_t mostChunks(std::uint64_t bytes) {
    return bytes == 0 ? 0 : (bytes - 1) / minChunkBytes + 1;
}
// Whether a chunk of `length` bytes can stand where it does in a file's list.
inline constexpr bool chunkLengthAllowed(std::uint64_t length, bool last) {
    return length <= maxChunkBytes && (last ? length > 0 : length >= minChunkBytes);
}
// Files of at least this size are published in chunks.
inline constexpr std::uint64_t chunkedFrom = std::uint64_t{8} << 20;

// The length of the chunk that starts at `data`, of the `size` bytes available
// there; `last` when they are the rest of the file (the chunk may then end with
// them). Needs at least `longestCutBytes` bytes unless `last`.
std::size_t chunkLength(const unsigned char* data, std::size_t size, bool last);

// Calls `chunk(offset, bytes)` for each chunk of the file in order; `bytes` holds
// the chunk and stays valid only during the call. Reads the file once, holding at
// most two chunks' worth of it.
void eachChunk(const std::filesystem::path& file,
               const std::function<void(std::uint64_t offset, std::string_view bytes)>& chunk);

}  // namespace bwd
