/*
 * Cuts files into content-defined chunks and checks the pieces: their bounds, that they join to
 * the whole file, and how few of them change after an edit. The helpers gather what eachChunk
 * hands out and compare two cuts by digest. The last test pins the exact cuts of a fixed content.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fs/chunks.hpp"
#include "fs/hash.hpp"
#include "support/chunk_vector.hpp"
#include "support/random_bytes.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
using bwd::testing::randomBytes;
using bwd::testing::TempDir;
using bwd::testing::writeFile;

// digests and lengths have one element per chunk, in file order.
struct Cut {
    std::vector<std::string> digests;
    std::vector<std::size_t> lengths;
    std::string joined;
};

// Checks on the way that each chunk starts where the one before it ended, so a gap or an overlap
// fails in whichever test called it.
Cut cut(const fs::path& file) {
    Cut result;
    std::uint64_t expected = 0;
    bwd::eachChunk(file, [&](std::uint64_t offset, std::string_view bytes) {
        EXPECT_EQ(offset, expected);
        expected += bytes.size();
        result.digests.push_back(bwd::sha256Hex(bytes));
        result.lengths.push_back(bytes.size());
        result.joined.append(bytes);
    });
    return result;
}

// Counts the chunks of b whose digest also occurs in a, wherever it stands there. A digest
// repeated in b counts each time.
std::size_t shared(const Cut& a, const Cut& b) {
    const std::set<std::string> left(a.digests.begin(), a.digests.end());
    std::size_t count = 0;
    for (const std::string& digest : b.digests) count += left.count(digest);
    return count;
}

TEST(Chunks, AFileIsCutIntoBoundedPiecesThatMakeItWhole) {
    TempDir dir;
    // Random bytes, and bytes without a cut point anywhere (every chunk at the most).
    for (const std::string& content : {randomBytes(24 << 20, 3), std::string(9 << 20, '\0')}) {
        writeFile(dir / "file", content);
        const Cut pieces = cut(dir / "file");
        EXPECT_EQ(pieces.joined, content);
        for (std::size_t i = 0; i < pieces.lengths.size(); ++i) {
            EXPECT_LE(pieces.lengths[i], bwd::maxChunkBytes);
            // The last piece is whatever remains of the file, so it may be shorter than the
            // minimum.
            if (i + 1 < pieces.lengths.size()) {
                EXPECT_GE(pieces.lengths[i], bwd::minChunkBytes);
            }
        }
        EXPECT_EQ(cut(dir / "file").digests, pieces.digests) << "the same bytes cut the same way";
    }
}

// What makes chunks worth having: a change, or bytes inserted, inside a large file
// leave every chunk away from it as it was.
TEST(Chunks, AChangeInsideAFileMovesOnlyTheChunksAroundIt) {
    TempDir dir;
    const std::string before = randomBytes(32 << 20, 4);
    writeFile(dir / "before", before);
    const Cut old = cut(dir / "before");
    // With too few chunks, the allowance of four new ones below would prove little.
    ASSERT_GE(old.digests.size(), 16u);

    std::string changed = before;
    const std::string patch = randomBytes(1 << 20, 5);
    changed.replace(12 << 20, patch.size(), patch);
    std::string inserted = before;
    // Shifts all bytes after 20 MiB by 100000, which would change every later chunk if cuts lay at
    // fixed offsets.
    inserted.insert(20 << 20, randomBytes(100000, 6));
    for (const auto& [name, content] : {std::pair{"changed", changed}, std::pair{"inserted", inserted}}) {
        writeFile(dir / "after", content);
        const Cut now = cut(dir / "after");
        // If the new file has 20 chunks, at least 16 must be known from the old one.
        EXPECT_GE(shared(old, now) + 4, now.digests.size()) << name << ": at most four new chunks";
    }
}

// The cut points are part of the manifest format: this content must be cut exactly
// here, into chunks of exactly these digests.
TEST(Chunks, TheFixedVectorIsCutWhereTheFormatSays) {
    const TempDir temp;
    const fs::path file = temp.path() / "vector.bin";
    writeFile(file, bwd::testing::chunkVectorContent());
    std::vector<bwd::testing::VectorChunk> cuts;
    bwd::eachChunk(file, [&](std::uint64_t offset, std::string_view bytes) {
        cuts.push_back({offset, bwd::sha256Hex(bytes)});
    });
    EXPECT_EQ(cuts, bwd::testing::chunkVectorCuts());
}

}  // namespace
