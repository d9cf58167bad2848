#pragma once

// The signed envelope that carries every piece of release metadata:
// {"payload": standard Base64 of the document's JSON text,
//  "signature": 128 lowercase hexadecimal characters, Ed25519 over the decoded bytes}.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "release/keys.hpp"

namespace bwd {

// Verifies an envelope as received against key (64 lowercase hexadecimal
// characters) and returns the parsed payload. Only text that verified is parsed as
// the document. Takes the document by value so that its memory can go early.
nlohmann::json envelope(std::string document, std::string_view key);
// The same up to the parse: the payload's bytes exactly as signed, for a reader
// that parses them its own way.
std::string verifiedPayload(std::string document, std::string_view key);

// Signs the exact bytes of payload and returns the envelope's JSON text.
std::string signEnvelope(std::string_view payload, const SecretKey& key);

}  // namespace bwd
