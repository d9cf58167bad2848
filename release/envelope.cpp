#include "release/envelope.hpp"

#include <sodium.h>

#include <stdexcept>

#include "fs/hash.hpp"

namespace bwd {

std::string verifiedPayload(std::string document, std::string_view key) {
    // A build without a proper key must refuse everything, whatever it is sent.
    if (!isLowerHex(key, 2 * crypto_sign_PUBLICKEYBYTES))
        throw std::runtime_error("This updater has no release verification key.");
    if (sodium_init() < 0) throw std::runtime_error("Cannot initialise the cryptography library.");

    std::string payload;
    std::string signature;
    {
        nlohmann::json outer = nlohmann::json::parse(document);
        std::string().swap(document);
        payload = std::move(outer.at("payload").get_ref<std::string&>());
        signature = outer.at("signature").get<std::string>();
    }
    if (!isLowerHex(signature, 2 * crypto_sign_BYTES)) throw std::runtime_error("Invalid release signature.");

    // Room for what four characters in three bytes can hold, never empty: the
    // decoder and the verifier take no null buffer, even for an empty payload.
    std::string bytes(3 * (payload.size() / 4 + 1), '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // Only the standard alphabet with padding, and nothing else in the text: the
    // whole text must decode, so a stray character or line break is refused.
    auto* decoded = reinterpret_cast<unsigned char*>(bytes.data());
    if (sodium_base642bin(decoded, bytes.size(), payload.data(), payload.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != payload.data() + payload.size())
        throw std::runtime_error("Invalid signed metadata.");
    std::string().swap(payload);
    bytes.resize(length);

    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char signatureBytes[crypto_sign_BYTES];
    sodium_hex2bin(publicKey, sizeof publicKey, key.data(), key.size(), nullptr, nullptr, nullptr);
    sodium_hex2bin(signatureBytes, sizeof signatureBytes, signature.data(), signature.size(), nullptr, nullptr, nullptr);
    if (crypto_sign_verify_detached(signatureBytes, decoded, bytes.size(), publicKey) != 0)
        throw std::runtime_error("Release signature verification failed.");

    return bytes;
}

nlohmann::json envelope(std::string document, std::string_view key) {
    return nlohmann::json::parse(verifiedPayload(std::move(document), key));
}

std::string signEnvelope(std::string_view payload, const SecretKey& key) {
    if (sodium_init() < 0) throw std::runtime_error("Cannot initialise the cryptography library.");
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                         key.data());
    std::string signatureHex(2 * crypto_sign_BYTES + 1, '\0');
    sodium_bin2hex(signatureHex.data(), signatureHex.size(), signature, sizeof signature);
    signatureHex.pop_back();

    std::string encoded(sodium_base64_ENCODED_LEN(payload.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(payload.data()),
                      payload.size(), sodium_base64_VARIANT_ORIGINAL);
    encoded.pop_back();

    // Written by hand rather than through a JSON value, so that a large manifest's
    // payload is not copied once more; neither text needs escaping.
    std::string text;
    text.reserve(encoded.size() + signatureHex.size() + 32);
    text += "{\"payload\":\"";
    text += encoded;
    text += "\",\"signature\":\"";
    text += signatureHex;
    text += "\"}";
    return text;
}

}  // namespace bwd
