// Compressed blobs as a hostile server sends them: any bytes go through the bounded
// decoder, from memory and from a file. Whatever the bytes, the decoder hands on no
// more than the most it was given, never keeps a window larger than it allows, tells
// the size and SHA-256 of exactly what it handed on, and leaves no output file when
// it refuses. And any content, compressed by the encoder, decodes to itself.
//
// Input: one byte choosing the test and the most (bits 0-1: a frame decoded from
// memory, from a file, or content encoded then decoded; bits 2-7: the most, as a
// fraction of the rest's size up to four times it), then the bytes.
// The frame header reader is in the part of the interface that may change between
// versions; the fuzzer is built against the installed one only.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <optional>
#include <string>

#include "fs/hash.hpp"
#include "fs/zstd.hpp"
#include "sandbox.hpp"

namespace fs = std::filesystem;
using namespace bwd::fuzzing;

namespace {

[[noreturn]] void fail(const char* message) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", message);
    std::abort();
}

// Whether every frame in `bytes` asks for a window the decoder may keep; frames
// that cannot be read count as allowed (the decoder refuses them on its own).
bool windowsAllowed(std::string_view bytes) {
    while (!bytes.empty()) {
        ZSTD_frameHeader header{};
        if (ZSTD_getFrameHeader(&header, bytes.data(), bytes.size()) != 0) return true;
        if (header.frameType == ZSTD_frame && header.windowSize > (std::uint64_t{1} << bwd::zstdWindowLog))
            return false;
        const std::size_t frame = ZSTD_findFrameCompressedSize(bytes.data(), bytes.size());
        if (ZSTD_isError(frame) || frame == 0) return true;
        bytes.remove_prefix(frame);
    }
    return true;
}

void checkDecoded(const std::optional<bwd::Decoded>& decoded, const std::string& out, std::uint64_t most,
                  std::string_view packed) {
    if (!decoded) return;
    if (decoded->bytes > most) fail("decoded past the most");
    if (decoded->bytes != out.size()) fail("the decoded size is not what was handed on");
    if (decoded->sha256 != bwd::sha256Hex(out)) fail("the digest is not that of what was handed on");
    if (!windowsAllowed(packed)) fail("a frame with a window beyond the bound was decoded");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned mode = data[0] & 3;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::uint64_t most = (static_cast<std::uint64_t>(rest.size()) + 1) * (data[0] >> 2) / 16;

    if (mode == 0) {
        std::string out;
        std::optional<bwd::Decoded> decoded;
        try {
            decoded = bwd::decompressBytes(rest, most, [&](const char* bytes, std::size_t n) {
                if (out.size() + n > most) fail("the sink was handed more than the most");
                out.append(bytes, n);
            });
        } catch (const std::bad_alloc&) {
            fail("the decoder ran out of memory");
        }
        checkDecoded(decoded, out, most, rest);
        return 0;
    }

    if (mode == 1) {
        const fs::path& folder = emptySandbox();
        const fs::path from = folder / "blob.zst";
        const fs::path to = folder / "content";
        {
            std::ofstream file(from, std::ios::binary);
            file.write(rest.data(), static_cast<std::streamsize>(rest.size()));
        }
        const std::optional<bwd::Decoded> decoded = bwd::decompressFile(from, to, most);
        if (!decoded) {
            expectOnly(folder, {"blob.zst"}, "a refused decoding left its output");
            return 0;
        }
        std::ifstream in(to, std::ios::binary);
        const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        checkDecoded(decoded, out, most, rest);
        return 0;
    }

    // Any content survives the encoder and the decoder, at the content's own size.
    std::string packed;
    bwd::ZstdEncoder encoder(1 + (data[0] >> 6), rest.size(),
                             [&](const char* bytes, std::size_t n) { packed.append(bytes, n); });
    const std::size_t half = rest.size() / 2;
    encoder.add(rest.data(), half);
    encoder.add(rest.data() + half, rest.size() - half);
    encoder.finish();
    std::string out;
    const auto decoded = bwd::decompressBytes(packed, rest.size(), [&](const char* bytes, std::size_t n) {
        out.append(bytes, n);
    });
    if (!decoded || out != rest) fail("an encoded content does not decode to itself");
    checkDecoded(decoded, out, rest.size(), packed);
    if (rest.size() > 0 && bwd::decompressBytes(packed, rest.size() - 1, [](const char*, std::size_t) {}))
        fail("a content decoded within a most one byte short of it");
    return 0;
}
