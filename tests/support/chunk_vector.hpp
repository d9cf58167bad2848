#pragma once

// The chunk format's fixed vector: a seeded 12 MiB content and the chunks the cutter
// must make of it, by offset and SHA-256. The cut points are part of the manifest
// format (a moved cut makes every chunk after it a new download for every player),
// so a change that moves them must change this vector on purpose. (Cut points once
// in 2^18 bytes past the least length, chunks of at most 2 MiB: every cut of the
// earlier rule, once in 2^20, is still one here, at 1055600, 4239568, 8225085 and
// 11452694.)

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
        {0, "5d145480a9af46a9fdf6979370e3a4614650a65f14d90e0c7ccd28f1e204ebe9"},
        {479834, "942d596e715f961614ba0c35581a9588444af63894c8d80c5d7f7dfae32e2e49"},
        {753354, "0738ceeac31827fc9ab3f242908211cdc35af42afd3d2390bb8e342ca2efdf09"},
        {1055600, "0c021e79651fa275120361b30bb880ba3150b95b0a21133e6bc37c8cea740884"},
        {1327607, "5fc653bfc2753761251138c891ecfcf0b9b2e87cf8d009fc62364ae45eb96cea"},
        {1873370, "d2bf1b1ef82e1144fbf0850a882d375fdfa077ebf7746e93068d3462e987bef0"},
        {2432876, "6200dac4c2e1164388d81f7aaf7fdc51819943751baf48e0a66b337533ecb562"},
        {2821218, "9e5128299a08c7297a2b486baaae8e0bd097850c13e0db6663f795cb74d06c88"},
        {3258866, "d097c404c8035b8171508f62bf675699e935525408c3c0b4050acbe3797c09a9"},
        {3535246, "acefeefa7b044cfc0abf95a8868d283d1b72b36125907655ce0c77d72d5b40bb"},
        {4239568, "26271e6aa577ced9606ac49c5371cce837d423fdf35a11cf5fa56979259a9d4b"},
        {4518395, "507076fddd1a2c1524ef1fd0df7b443fdb1cda6207a673cf88443226e60a3fd8"},
        {4828042, "565d72500006e9c007412addb2cc75d8718909a2532d5fe20b399707d5009562"},
        {5160542, "848f3669cc9622d4529c50b03f216b1ab32ed4c3dddf67b19e5557bb92f1a859"},
        {5423454, "3f5184ef23a4de230106adb2175cb51aa90b4340c3461976e5e3b0c8f6785e5e"},
        {5710404, "4a3fdf8d957ae3dd62d65e41227a4b0459e3150074743cfe6a1dbf1ada409d70"},
        {6006059, "092796ab99cb732aa7c28171a39371b2bb30b66398be5fffcd8a5529b2bbf82f"},
        {6499425, "a66aa6d622ecca6bffd1ca8d47a49178b1f3104eeba4a5a62dcd7ad895152401"},
        {6971879, "e5bc7bd18c85b103d431a4630bc3b4713f23d63cce3dceb0abf90b125ecbf36a"},
        {7248405, "5b811d08f187b3b994aa58db598deb548d48c17e5ad7ce0f79db41b74c122143"},
        {7607537, "93eaf221d7f8e4f3a16bcfce38d6a6f2e4c541ef1608144836d6d1e4258edbf1"},
        {8225085, "d53e4b73ba83f7cc2f542471a513bb9314b197868ee93dd46b0a4347a722db89"},
        {8763759, "a666e152949f05a1c10ad250913345065e9f41d87d150932392ea879d3f87372"},
        {9261815, "45ba9406dab59b57fdb314b181d0d8ecb855dd3812711628a664cfa493fae97d"},
        {9893625, "5791f5cbd423be1014cb5d014379a97b30f0f447ad373918cf0e0cbd5bf57e68"},
        {10211569, "6392246fcf6292fbf850794c2881baa94837ab9d2ba6b1c540b7fe6c54677090"},
        {10516184, "9bb4ed91d8cc5bfc044c95f17a7f834f8b3c039b5afa0de63035f604ef336cb1"},
        {10923363, "3f09bc4abe752d8874375b88a0965e48a28c44e7e70aa49d974dfdad346f86ea"},
        {11452694, "1c112957a4d520c601f26a55b5681cc63034e3e21af428df155a0b4c51a30938"},
        {12156248, "28964e66f233102cf780b255952010bdd0493f2eb67844b49407fceee00df885"},
    };
    return cuts;
}

}  // namespace bwd::testing
