#include <gtest/gtest.h>
#include <zstd.h>

#include <filesystem>
#include <string>

#include "fs/hash.hpp"
#include "fs/zstd.hpp"
#include "support/random_bytes.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
using bwd::testing::readFile;
using bwd::testing::randomBytes;
using bwd::testing::TempDir;
using bwd::testing::writeFile;

// Encoded in uneven pieces, as the publisher hands over what it reads.
std::string encode(const std::string& content) {
    std::string packed;
    bwd::ZstdEncoder encoder(3, content.size(), [&](const char* data, std::size_t size) { packed.append(data, size); });
    for (std::size_t at = 0; at < content.size(); at += 77777)
        encoder.add(content.data() + at, std::min<std::size_t>(77777, content.size() - at));
    encoder.finish();
    return packed;
}

TEST(Zstd, ContentsComeBackWholeWithTheirDigest) {
    TempDir dir;
    const std::string text = [] {
        std::string lines;
        for (int i = 0; i < 50000; ++i) lines += "line " + std::to_string(i) + " of the tale\n";
        return lines;
    }();
    for (const std::string& content : {std::string(), std::string("x"), text, randomBytes(5 << 20, 1)}) {
        writeFile(dir / "packed", encode(content));
        const auto decoded = bwd::decompressFile(dir / "packed", dir / "out", content.size());
        ASSERT_TRUE(decoded) << content.size();
        EXPECT_EQ(decoded->bytes, content.size());
        EXPECT_EQ(decoded->sha256, bwd::sha256Hex(content));
        EXPECT_EQ(readFile(dir / "out"), content);
        fs::remove(dir / "out");
    }
    EXPECT_LT(encode(text).size(), text.size() / 4) << "text shrinks";
}

// A blob from the service is untrusted: whatever it holds, decoding ends with
// nothing left behind unless it is whole zstd data within the size its content
// must have.
TEST(Zstd, DamagedOrHostileDataDecodesToNothing) {
    TempDir dir;
    const std::string content = randomBytes(1 << 20, 2);
    const std::string packed = encode(content);
    std::string flipped = packed;
    flipped[flipped.size() / 2] ^= 0x40;
    // Three megabytes of zeros packed into a few hundred bytes, for a content
    // of one megabyte.
    const std::string bomb = encode(std::string(3 << 20, '\0'));
    // A frame that asks for a 4 MiB window.
    const std::string large = randomBytes(4 << 20, 3);
    std::string wide(ZSTD_compressBound(large.size()), '\0');
    {
        ZSTD_CCtx* context = ZSTD_createCCtx();
        ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, 22);
        wide.resize(ZSTD_compress2(context, wide.data(), wide.size(), large.data(), large.size()));
        ZSTD_freeCCtx(context);
    }
    const struct {
        const char* name;
        std::string bytes;
        std::uint64_t most;
    } cases[] = {
        {"empty file", "", content.size()},
        {"not zstd", "plain bytes, not a frame", content.size()},
        {"cut short", packed.substr(0, packed.size() - 10), content.size()},
        {"a flipped byte", flipped, content.size()},
        {"more than the content's size", bomb, content.size()},
        {"one byte more than allowed", packed, content.size() - 1},
        {"a window beyond the limit", wide, large.size()},
    };
    for (const auto& c : cases) {
        writeFile(dir / "packed", c.bytes);
        EXPECT_FALSE(bwd::decompressFile(dir / "packed", dir / "out", c.most)) << c.name;
        EXPECT_FALSE(fs::exists(dir / "out")) << c.name;
    }
    writeFile(dir / "out", "taken");
    writeFile(dir / "packed", packed);
    EXPECT_THROW(bwd::decompressFile(dir / "packed", dir / "out", content.size()), fs::filesystem_error)
        << "an existing file is never replaced";
    EXPECT_EQ(readFile(dir / "out"), "taken");
}

}  // namespace
