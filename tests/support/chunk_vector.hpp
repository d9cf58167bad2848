#pragma once

// The chunk format's fixed vector: a seeded 12 MiB content and the chunks the cutter
// must make of it, by offset and SHA-256. The cut points are part of the manifest
// format (a moved cut makes every chunk after it a new download for every player),
// so a change that moves them must change this vector on purpose.

#include <cstdint>
#include <string>
#include <vector>

namespace bwd::testing {

// 12 MiB from splitmix64 seeded with 0x5eed, each number's bytes lowest first: an
// algorithm of its own here, so that no change to other test helpers moves it.
inline std::string chunkVectorContent() {
    std::string bytes(std::size_t{12} << 20, '\0');
    std::uint64_t state = 0x5eed;
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
        state += 0x9e3779b97f4a7c15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        for (int b = 0; b < 8; ++b) bytes[i + b] = static_cast<char>(z >> (8 * b));
    }
    return bytes;
}

struct VectorChunk {
    std::uint64_t offset;
    std::string sha256;
    bool operator==(const VectorChunk&) const = default;
};

inline const std::vector<VectorChunk>& chunkVectorCuts() {
    static const std::vector<VectorChunk> cuts = {
        {0, "1d8754148fbe3903646d36f5921425e46747603495c8bdaeb73a7674facdeea4"},
        {739015, "038738e274528e3388fd26a389c8d7544e4a307ab96c24754662df4a31551552"},
        {1055600, "d1ef5e7a134086b87fef81d6e29c258e80102755ac9543bb6713998b1e03e566"},
        {4239568, "03731a4cb299a3e564e9af180b97968ed64bcd3bf893a9eb14aa75f0479d1b76"},
        {5630925, "cb9484ebb22e97f93927b0c25dc6ef3a570bb67ee3026d1565f971f153489eea"},
        {6650193, "02a2f406e7d6a98ff6c95e9541ccd6139fc5d43de575bf460643087de59ca10f"},
        {8225085, "98d834a07937b38f389d8d83d784474011e02f8cf5bdeecff05156ac8e01881e"},
        {8955836, "7aa78311556abbc02e68248807e259f7f1a91102ada7318db1aa12b63a34b958"},
        {11452694, "a77f41a8d7dc6663193c95d3a9165cfe0c4cc258141e3d3a4cb30aad830c0d4f"},
    };
    return cuts;
}

}  // namespace bwd::testing
