// The chunk cutter on any bytes. The input is tiled out to a file several chunks
// long (a chunk is at least 256 KiB, far more than a fuzzer's input), so that the
// input's bytes decide every cut. Whatever they are: the cuts are a pure function
// of the bytes (the streaming cut of a file, which sees a window of it at a time,
// and the cut of the same bytes all in memory agree); every chunk
// but the last is between the least and the most, the last is not empty and not
// longer than the most; and the chunks, in order, are the file.
//
// Input: two bytes giving the file's length in 16 KiB steps (up to three longest
// chunks), then the bytes to tile.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fs/chunks.hpp"
#include "sandbox.hpp"

namespace fs = std::filesystem;
using namespace bwd::fuzzing;

namespace {

[[noreturn]] void fail(const char* message) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", message);
    std::abort();
}

// The cut lengths of `bytes`, each decided with all the rest in view.
std::vector<std::size_t> cutsOf(const std::string& bytes) {
    std::vector<std::size_t> lengths;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t start = 0;
    while (start < bytes.size()) {
        const std::size_t left = bytes.size() - start;
        const std::size_t length = bwd::chunkLength(data + start, left, /*last=*/true);
        if (length == 0 || length > left) fail("a cut outside the bytes");
        lengths.push_back(length);
        start += length;
    }
    return lengths;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size < 3) return 0;
    const std::size_t steps = (std::size_t{data[0]} << 8 | data[1]) % (3 * bwd::maxChunkBytes / (16 << 10) + 1);
    const std::size_t length = steps * (16 << 10) + (size % 7);
    const std::string_view tile(reinterpret_cast<const char*>(data + 2), size - 2);
    std::string bytes;
    bytes.reserve(length);
    while (bytes.size() < length) bytes.append(tile.substr(0, length - bytes.size()));

    const std::vector<std::size_t> inMemory = cutsOf(bytes);
    for (std::size_t i = 0; i < inMemory.size(); ++i) {
        if (!bwd::chunkLengthAllowed(inMemory[i], /*last=*/i + 1 == inMemory.size())) fail("a chunk out of bounds");
    }
    if (inMemory.size() > bwd::mostChunks(bytes.size())) fail("more chunks than the size allows");

    const fs::path file = emptySandbox() / "content";
    {
        std::ofstream out(file, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::vector<std::size_t> streamed;
    std::uint64_t expected = 0;
    bwd::eachChunk(file, [&](std::uint64_t offset, std::string_view chunk) {
        if (offset != expected) fail("a chunk does not start where the last ended");
        if (chunk != std::string_view(bytes).substr(offset, chunk.size())) fail("a chunk's bytes are not the file's");
        streamed.push_back(chunk.size());
        expected += chunk.size();
    });
    if (expected != bytes.size()) fail("the chunks do not make up the file");
    if (streamed != inMemory) fail("the streaming cut differs from the cut in memory");

    return 0;
}
