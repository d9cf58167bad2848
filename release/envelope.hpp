#pragma once

// The signed envelope that carries every piece of release metadata:
// {"payload": standard Base64 of the document's JSON text,
//  "signature": 128 lowercase hexadecimal characters, Ed25519 over the decoded bytes}.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "release/keys.hpp"

namespace bwd {

// Verifies an envelope as received against key (64 lowercase hexadecimal
// characters) and returns the parsed payload. Only text that verified is parsed as
// the document. Takes the document by value so that its memory can go early.
nlohmann::json envelope(std::string document, std::string_view key);
// The same up to the parse: the payload's bytes exactly as signed, for a reader
// that parses them its own way.
std::string verifiedPayload(std::string document, std::string_view key);

// The release keys a launcher trusts at the moment (64 lowercase hexadecimal
// characters each), as the key document delegates them.
struct ReleaseKeys {
    std::vector<std::string> keys;
};

// The same, accepting a signature by any one of keys.
nlohmann::json envelope(std::string document, const ReleaseKeys& keys);
std::string verifiedPayload(std::string document, const ReleaseKeys& keys);

// Whether signature (hexadecimal) is key's (hexadecimal) Ed25519 signature of bytes;
// false for malformed texts as for a wrong signature.
bool signatureVerifies(std::string_view bytes, std::string_view signature, std::string_view key);
// Standard Base64 with padding, as the envelope carries its payload.
std::string base64Text(std::string_view bytes);
std::optional<std::string> fromBase64(std::string_view text);
// The signature of payload by key, as the envelope writes it.
std::string signatureText(std::string_view payload, const SecretKey& key);

// Signs the exact bytes of payload and returns the envelope's JSON text.
std::string signEnvelope(std::string_view payload, const SecretKey& key);

}  // namespace bwd
