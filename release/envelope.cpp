#include "release/envelope.hpp"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "fs/hash.hpp"

namespace bwd {

namespace {

// The payload is nearly all of an envelope, and the JSON reader would hold its text
// three times over (the token, the token's raw text and the value): three times the
// body for a large manifest. An envelope laid out as `signEnvelope` writes it opens
// with the payload, whose Base64 needs no escapes, so the payload is decoded from
// the text in place and only the rest goes through the reader, with the payload
// left empty. Whatever else could differ falls back to reading the whole text,
// which decides and words the outcome as before: a payload that does not decode in
// place (an escape, a byte outside the Base64 alphabet), any error in the rest, or
// another "payload" member (the reader keeps the last one).
const std::string payloadPrefix = R"({"payload":")";

// The payload's text in `document` and the envelope's signature, when the document
// opens with the payload and the rest reads as an envelope with that one payload.
std::optional<std::string_view> inPlacePayload(std::string_view document, std::string& signature) {
    if (!document.starts_with(payloadPrefix)) return std::nullopt;
    const std::size_t end = document.find('"', payloadPrefix.size());
    if (end == std::string_view::npos) return std::nullopt;
    std::string rest = payloadPrefix;
    rest.append(document.substr(end));
    int payloads = 0;  // members named "payload" at the top level
    const auto count = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (depth == 1 && event == nlohmann::json::parse_event_t::key && parsed == "payload") ++payloads;
        return true;
    };
    try {
        const nlohmann::json outer = nlohmann::json::parse(rest, count);
        if (payloads != 1) return std::nullopt;
        signature = outer.at("signature").get<std::string>();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // read again, whole, for the reader's own error
    }
    return document.substr(payloadPrefix.size(), end - payloadPrefix.size());
}

void checkSignatureText(const std::string& signature) {
    if (!isLowerHex(signature, 2 * crypto_sign_BYTES)) throw std::runtime_error("Invalid release signature.");
}

// Base64 is decoded in slices of this many characters (a whole number of groups of
// four) on several threads: a large manifest's payload takes longer to decode than
// to verify.
constexpr std::size_t sliceChars = std::size_t{4} << 20;

// Decodes one slice into `out`; all but the last slice must be whole groups without
// padding, the last one may end in padding.
bool decodeSlice(std::string_view text, unsigned char* out, std::size_t room, bool last, std::size_t& length) {
    const char* end = nullptr;
    // Only the standard alphabet with padding, and nothing else in the text: the
    // whole text must decode, so a stray character or line break is refused.
    if (sodium_base642bin(out, room, text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return false;
    return last || length == text.size() / 4 * 3;
}

// Standard Base64 with padding into `bytes`; false when `text` is not exactly that.
// The same verdict as decoding the whole text at once: padding anywhere but at the
// very end shortens a slice, which is refused.
bool decodeBase64(std::string_view text, std::string& bytes) {
    // Room for what four characters in three bytes can hold, never empty: the
    // decoder and the verifier take no null buffer, even for an empty payload.
    bytes.assign(3 * (text.size() / 4 + 1), '\0');
    auto* out = reinterpret_cast<unsigned char*>(bytes.data());
    const std::size_t slices = std::max<std::size_t>(1, (text.size() + sliceChars - 1) / sliceChars);
    std::vector<char> decoded(slices, 0);
    std::size_t lastLength = 0;
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i; (i = next++) < slices;) {
            const std::size_t from = i * sliceChars;
            const bool last = i + 1 == slices;
            const std::string_view slice = text.substr(from, last ? std::string_view::npos : sliceChars);
            std::size_t length = 0;
            decoded[i] = decodeSlice(slice, out + from / 4 * 3, bytes.size() - from / 4 * 3, last, length);
            if (last) lastLength = length;
        }
    };
    {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        std::vector<std::jthread> helpers(std::min<std::size_t>(cores, slices) - 1);
        for (std::jthread& helper : helpers) helper = std::jthread(work);
        work();
    }
    if (std::find(decoded.begin(), decoded.end(), 0) != decoded.end()) return false;
    bytes.resize((slices - 1) * sliceChars / 4 * 3 + lastLength);
    return true;
}

}  // namespace

namespace {

// The payload's bytes exactly as signed and the signature as 64 bytes, from an
// envelope as received; nothing is verified yet.
struct OpenedEnvelope {
    std::string bytes;
    unsigned char signature[crypto_sign_BYTES];
};

OpenedEnvelope openEnvelope(std::string document) {
    if (sodium_init() < 0) throw std::runtime_error("Cannot initialise the cryptography library.");
    std::string signature;
    OpenedEnvelope opened;
    std::string& bytes = opened.bytes;
    // In place, a payload that decodes holds only Base64 characters, which the reader
    // would have taken as they stand; so the signature is judged after the decode
    // there, with the same outcome as when the whole text is read.
    const std::optional<std::string_view> encoded = inPlacePayload(document, signature);
    const bool inPlace = encoded && decodeBase64(*encoded, bytes);
    if (inPlace) {
        checkSignatureText(signature);
    } else {
        std::string().swap(bytes);
        nlohmann::json outer = nlohmann::json::parse(document);
        std::string().swap(document);
        const std::string payload = std::move(outer.at("payload").get_ref<std::string&>());
        signature = outer.at("signature").get<std::string>();
        outer = nullptr;
        checkSignatureText(signature);
        if (!decodeBase64(payload, bytes)) throw std::runtime_error("Invalid signed metadata.");
    }
    std::string().swap(document);
    sodium_hex2bin(opened.signature, sizeof opened.signature, signature.data(), signature.size(), nullptr, nullptr,
                   nullptr);
    return opened;
}

bool verifies(const unsigned char* signature, std::string_view bytes, std::string_view key) {
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    sodium_hex2bin(publicKey, sizeof publicKey, key.data(), key.size(), nullptr, nullptr, nullptr);
    return crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                       publicKey) == 0;
}

}  // namespace

std::string verifiedPayload(std::string document, std::string_view key) {
    // A build without a proper key must refuse everything, whatever it is sent.
    if (!isLowerHex(key, 2 * crypto_sign_PUBLICKEYBYTES))
        throw std::runtime_error("This updater has no release verification key.");
    OpenedEnvelope opened = openEnvelope(std::move(document));
    if (!verifies(opened.signature, opened.bytes, key))
        throw std::runtime_error("Release signature verification failed.");
    return std::move(opened.bytes);
}

std::string verifiedPayload(std::string document, const ReleaseKeys& keys) {
    // No key trusted (none delegated, or every one expired) refuses everything.
    bool any = false;
    for (const std::string& key : keys.keys) any = any || isLowerHex(key, 2 * crypto_sign_PUBLICKEYBYTES);
    if (!any) throw std::runtime_error("This updater has no release verification key.");
    OpenedEnvelope opened = openEnvelope(std::move(document));
    // The envelope does not say which key signed it: launchers built before
    // delegation read exactly two members, and a hint would change nothing here,
    // since only a listed key can make the signature verify.
    for (const std::string& key : keys.keys) {
        if (isLowerHex(key, 2 * crypto_sign_PUBLICKEYBYTES) && verifies(opened.signature, opened.bytes, key))
            return std::move(opened.bytes);
    }
    throw std::runtime_error("Release signature verification failed.");
}

nlohmann::json envelope(std::string document, const ReleaseKeys& keys) {
    return nlohmann::json::parse(verifiedPayload(std::move(document), keys));
}

bool signatureVerifies(std::string_view bytes, std::string_view signature, std::string_view key) {
    if (!isLowerHex(key, 2 * crypto_sign_PUBLICKEYBYTES) || !isLowerHex(signature, 2 * crypto_sign_BYTES)) return false;
    if (sodium_init() < 0) throw std::runtime_error("Cannot initialise the cryptography library.");
    unsigned char signatureBytes[crypto_sign_BYTES];
    sodium_hex2bin(signatureBytes, sizeof signatureBytes, signature.data(), signature.size(), nullptr, nullptr,
                   nullptr);
    return verifies(signatureBytes, bytes, key);
}

std::optional<std::string> fromBase64(std::string_view text) {
    std::string bytes;
    if (!decodeBase64(text, bytes)) return std::nullopt;
    return bytes;
}

nlohmann::json envelope(std::string document, std::string_view key) {
    return nlohmann::json::parse(verifiedPayload(std::move(document), key));
}

std::string signatureText(std::string_view payload, const SecretKey& key) {
    if (sodium_init() < 0) throw std::runtime_error("Cannot initialise the cryptography library.");
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                         key.data());
    std::string signatureHex(2 * crypto_sign_BYTES + 1, '\0');
    sodium_bin2hex(signatureHex.data(), signatureHex.size(), signature, sizeof signature);
    signatureHex.pop_back();
    return signatureHex;
}

std::string base64Text(std::string_view bytes) {
    std::string encoded(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    encoded.pop_back();
    return encoded;
}

std::string signEnvelope(std::string_view payload, const SecretKey& key) {
    const std::string signatureHex = signatureText(payload, key);
    const std::string encoded = base64Text(payload);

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
