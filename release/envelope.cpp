#include "release/envelope.hpp"

#include <sodium.h>

#include <stdexcept>

#include "fs/hash.hpp"

namespace bwd {

namespace {

// The payload is nearly all of an envelope, and the JSON reader would hold its text
// three times over (the token, the token's raw text and the value): three times the
// body for a large manifest. An envelope laid out as `signEnvelope` writes it opens
// with the payload, whose Base64 needs no escapes, so the payload is decoded from
// the text in place and only the rest goes through the reader, with the payload
// left empty. Whatever else could differ falls back to reading the whole text,
// which decides and words the outcome as before: a payload holding any byte
// outside the Base64 alphabet, any error in the rest, or another "payload" member
// (the reader keeps the last one).
const std::string payloadPrefix = R"({"payload":")";

// The length of the payload's text when the document opens with it and it holds
// only Base64 characters up to its closing quote, else npos.
std::size_t inPlacePayloadLength(std::string_view document) {
    if (!document.starts_with(payloadPrefix)) return std::string::npos;
    for (std::size_t i = payloadPrefix.size(); i < document.size(); ++i) {
        const char c = document[i];
        if (c == '"') return i - payloadPrefix.size();
        const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                            c == '/' || c == '=';
        if (!base64) break;
    }
    return std::string::npos;
}

}  // namespace

std::string verifiedPayload(std::string document, std::string_view key) {
    // A build without a proper key must refuse everything, whatever it is sent.
    if (!isLowerHex(key, 2 * crypto_sign_PUBLICKEYBYTES))
        throw std::runtime_error("This updater has no release verification key.");
    if (sodium_init() < 0) throw std::runtime_error("Cannot initialise the cryptography library.");

    // The text of the payload: in `document` itself where the envelope is laid out
    // as written, otherwise in `payload`.
    std::string payload;
    std::string_view encoded;
    bool inPlace = false;
    std::string signature;
    {
        const std::size_t length = inPlacePayloadLength(document);
        nlohmann::json outer;
        if (length != std::string::npos) {
            std::string rest = payloadPrefix;
            rest.append(document, payloadPrefix.size() + length);
            int payloads = 0;  // members named "payload" at the top level
            const auto count = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
                if (depth == 1 && event == nlohmann::json::parse_event_t::key && parsed == "payload") ++payloads;
                return true;
            };
            try {
                outer = nlohmann::json::parse(rest, count);
                inPlace = payloads == 1;
                if (inPlace) encoded = std::string_view(document).substr(payloadPrefix.size(), length);
            } catch (const nlohmann::json::exception&) {
                // Read again below, whole, for the reader's own error.
            }
        }
        if (!inPlace) {
            outer = nlohmann::json::parse(document);
            std::string().swap(document);
            payload = std::move(outer.at("payload").get_ref<std::string&>());
            encoded = payload;
        }
        signature = outer.at("signature").get<std::string>();
    }
    if (!isLowerHex(signature, 2 * crypto_sign_BYTES)) throw std::runtime_error("Invalid release signature.");

    // Room for what four characters in three bytes can hold, never empty: the
    // decoder and the verifier take no null buffer, even for an empty payload.
    std::string bytes(3 * (encoded.size() / 4 + 1), '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // Only the standard alphabet with padding, and nothing else in the text: the
    // whole text must decode, so a stray character or line break is refused.
    auto* decoded = reinterpret_cast<unsigned char*>(bytes.data());
    if (sodium_base642bin(decoded, bytes.size(), encoded.data(), encoded.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != encoded.data() + encoded.size())
        throw std::runtime_error("Invalid signed metadata.");
    std::string().swap(document);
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
