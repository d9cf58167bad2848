#pragma once

// Contents compressed with zstd, as the update service may store them. Both sides
// stream: no content is ever held whole in memory, whatever its size.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace bwd {

// The largest window (2^21 bytes, 2 MiB) a frame may ask its decoder to keep: the
// encoder never uses more, and a blob that asks for more is refused rather than
// allowed to make every download thread hold hundreds of megabytes.
inline constexpr int zstdWindowLog = 21;

// The SHA-256 and size of the bytes a decoding wrote.
struct Decoded {
    std::string sha256;
    std::uint64_t bytes = 0;
};

// Decodes the zstd data of the file `from` into the new file `to` (created with
// mode 0644, never replacing anything), hashing the bytes as they are written.
// Returns nothing, and leaves no `to`, when `from` is not whole zstd data or would
// decode to more than `most` bytes: what a damaged or hostile blob does is bounded
// by the size its content must have. Errors of the files themselves throw.
std::optional<Decoded> decompressFile(const std::filesystem::path& from, const std::filesystem::path& to,
                                      std::uint64_t most);

// The same, handing the decoded bytes to `sink` in order instead of writing a file.
std::optional<Decoded> decompressFile(const std::filesystem::path& from, std::uint64_t most,
                                      const std::function<void(const char*, std::size_t)>& sink);

// The same for zstd data held in memory.
std::optional<Decoded> decompressBytes(std::string_view packed, std::uint64_t most,
                                       const std::function<void(const char*, std::size_t)>& sink);

// A zstd frame built piece by piece: `add` the content's bytes in order, then
// `finish`; each hands its compressed bytes to `write` as they come.
class ZstdEncoder {
public:
    using Write = std::function<void(const char*, std::size_t)>;

    ZstdEncoder(int level, std::uint64_t contentSize, Write write);
    ~ZstdEncoder();
    ZstdEncoder(const ZstdEncoder&) = delete;
    ZstdEncoder& operator=(const ZstdEncoder&) = delete;

    void add(const char* data, std::size_t size);
    void finish();

private:
    void run(const char* data, std::size_t size, bool last);

    struct Context;
    std::unique_ptr<Context> context_;
    Write write_;
};

}  // namespace bwd
