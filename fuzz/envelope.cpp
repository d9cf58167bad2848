// Envelopes as received, and payloads signed with a fuzzing key so that the parser
// behind a verified signature is reached too. The key is made from a constant seed
// here and signs nothing outside this program.
#include <sodium.h>

#include <cstdlib>
#include <exception>
#include <string>

#include "release/envelope.hpp"

namespace {

struct FuzzKey {
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    std::string publicHex;
    FuzzKey() {
        if (sodium_init() < 0) std::abort();
        unsigned char seed[crypto_sign_SEEDBYTES];
        for (auto& byte : seed) byte = 0x42;
        crypto_sign_seed_keypair(publicKey, secretKey, seed);
        char hex[2 * crypto_sign_PUBLICKEYBYTES + 1];
        sodium_bin2hex(hex, sizeof hex, publicKey, sizeof publicKey);
        publicHex = hex;
    }
};

const FuzzKey& fuzzKey() {
    static const FuzzKey key;
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const auto& key = fuzzKey();
    if (size == 0) return 0;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string document = rest;
    if (data[0] & 1) {
        // Sign the rest as the payload: only the payload parser can fail.
        unsigned char signature[crypto_sign_BYTES];
        crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(rest.data()), rest.size(),
                             key.secretKey);
        std::string encoded(sodium_base64_ENCODED_LEN(rest.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(rest.data()),
                          rest.size(), sodium_base64_VARIANT_ORIGINAL);
        encoded.pop_back();
        char hex[2 * crypto_sign_BYTES + 1];
        sodium_bin2hex(hex, sizeof hex, signature, sizeof signature);
        document = "{\"payload\":\"" + encoded + "\",\"signature\":\"" + hex + "\"}";
    }
    try {
        bwd::envelope(document, key.publicHex);
    } catch (const std::exception&) {
        // Every refusal is an exception; only a crash or a sanitizer report is a finding.
    }
    return 0;
}
