/*
 * Checks how a signed envelope, a JSON object with a Base64 payload and a hexadecimal Ed25519
 * signature, is verified and read. The refusals follow an order the tests rely on: the key's form
 * first, then the envelope's JSON, the form of the signature and of the Base64, then the signature
 * over the decoded bytes, and only at the end the payload as JSON. verifiedPayload stops at the
 * verified bytes, while envelope also parses them. Tests sign with the development key or pair
 * texts and signatures by hand, so that each fault reaches the step it is meant for.
 */
#include <sodium.h>

#include <bwd/settings.hpp>

#include "release/envelope.hpp"
#include "release_fixture.hpp"

namespace bwd::testing {
namespace {
using nlohmann::json;

// Encodes independently of the code under test, in the standard alphabet with padding, so a test
// can build payload texts that signEnvelope would not produce.
std::string base64(std::string_view bytes) {
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // The length libsodium gives counts the terminating zero it writes; left in place, that zero
    // would become part of the payload text.
    text.pop_back();
    return text;
}

// Pairs any payload text with any signature without checking either. Because the JSON library
// writes the text, special characters come out escaped.
std::string envelopeText(const std::string& payload, const std::string& signature) {
    return json{{"payload", payload}, {"signature", signature}}.dump();
}

json parts(const std::string& text) { return json::parse(text); }

// The key built into the settings. Envelopes signed with devKey() are expected to verify under it,
// so the two must stay halves of one pair.
const std::string key(settings::releaseKey);

// RFC 8032, section 7.1, test 1: the empty message.
const std::string rfcSecret =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// The same 64 digits end rfcSecret: the secret key is stored as a 32-byte seed followed by its
// 32-byte public key.
const std::string rfcPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const std::string rfcSignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
    "655141438e7a100b";

// An envelope's text and what verifying it must give.
struct Verdict {
    const char* name;
    std::string text;
    const char* error;  // nullptr: the payload comes back
};

// Uses verifiedPayload because it compares the payload byte for byte; the random bytes of the
// large test are not JSON and could not go through envelope.
void expectVerdicts(const std::vector<Verdict>& cases, const std::string& payload) {
    for (const Verdict& c : cases) {
        if (c.error) {
            expectMessage([&] { verifiedPayload(c.text, key); }, c.error, c.name);
        } else {
            EXPECT_EQ(verifiedPayload(c.text, key), payload) << c.name;
        }
    }
}

class EnvelopeTest : public ReleaseTest {};

TEST_F(EnvelopeTest, AVerifiedEnvelopeGivesItsPayloadDocument) {
    const json payload = {{"hello", "world"}, {"n", 3}};
    EXPECT_EQ(envelope(signedText(payload), key), payload);
}

TEST_F(EnvelopeTest, MembersBesidesPayloadAndSignatureAreIgnored) {
    json outer = parts(signedText({{"a", 1}}));
    // The signature covers the payload's bytes alone, so the outer object can gain members without
    // being signed again.
    outer["comment"] = "anything";
    EXPECT_EQ(envelope(outer.dump(), key), (json{{"a", 1}}));
}

TEST_F(EnvelopeTest, AMalformedKeyIsRefusedBeforeTheDocumentIsRead) {
    std::string upper = key;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        std::string key;
    } cases[] = {{"upper case", upper},
                 {"empty", ""},
                 {"63 characters", key.substr(1)},
                 {"65 characters", key + "0"},
                 {"not hexadecimal", std::string(63, '0') + "g"}};
    for (const auto& c : cases) {
        // The text would raise a parse error if it were read, so getting the key's message proves
        // that the key is judged first.
        expectMessage([&] { envelope("not even JSON", c.key); }, "This updater has no release verification key.",
                      c.name);
    }
}

TEST_F(EnvelopeTest, APayloadReencodedUnderTheEarlierSignatureFailsVerification) {
    const json payload = {{"schema", 1}, {"version", "1.0"}};
    json outer = parts(signedText(payload));
    // An indent of 1 adds line breaks and spaces. The document is equal but its bytes are not, and
    // the signature is over bytes.
    outer["payload"] = base64(payload.dump(1));  // same document, other whitespace
    expectMessage([&] { envelope(outer.dump(), key); }, "Release signature verification failed.");
}

TEST_F(EnvelopeTest, EveryMalformedSignatureIsRefusedBeforeVerification) {
    const json outer = parts(signedText({{"a", 1}}));
    const std::string good = outer["signature"];
    std::string upper = good;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A signature is 64 bytes, hence 128 lower-case hexadecimal digits. Each case breaks that
    // form, and the message differs from the one for a failed verification, which shows that the
    // form is checked earlier.
    struct Case {
        const char* name;
        std::string signature;
    } cases[] = {{"upper case", upper},
                 {"127 characters", good.substr(1)},
                 {"129 characters", good + "0"},
                 {"not hexadecimal", good.substr(0, 127) + "x"},
                 {"empty", ""}};
    for (const auto& c : cases) {
        expectMessage([&] { envelope(envelopeText(outer["payload"], c.signature), key); }, "Invalid release signature.",
                      c.name);
    }
}

TEST_F(EnvelopeTest, OnlyStandardPaddedBase64IsAccepted) {
    // A payload whose standard encoding holds both '+' and '/', and needs padding.
    std::string payloadText = R"({"k":">>>???"})";
    std::string encoded = base64(payloadText);
    ASSERT_NE(encoded.find('+'), std::string::npos);
    ASSERT_NE(encoded.find('/'), std::string::npos);
    const std::string signature = parts(signEnvelope(payloadText, devKey()))["signature"];
    // Shows that this text and signature pass unaltered, so the refusals below come from the
    // changed characters.
    ASSERT_EQ(envelope(envelopeText(encoded, signature), key), json::parse(payloadText));

    std::string urlSafe = encoded;
    for (auto& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
    // Seven bytes encode to twelve characters ending in "==", which leaves ten once stripped. The
    // signature belongs to another payload, but that does not matter: the text must fail to decode
    // before any signature is verified.
    std::string unpadded = base64(R"({"k":1})");
    ASSERT_EQ(unpadded.back(), '=');
    while (unpadded.back() == '=') unpadded.pop_back();
    struct Case {
        const char* name;
        std::string payload;
    } cases[] = {{"URL-safe alphabet", urlSafe},
                 {"missing padding", unpadded},
                 {"line break", encoded.substr(0, 4) + "\n" + encoded.substr(4)},
                 {"space", " " + encoded},
                 {"trailing garbage", encoded + "!"}};
    for (const auto& c : cases) {
        expectMessage([&] { envelope(envelopeText(c.payload, signature), key); }, "Invalid signed metadata.", c.name);
    }
}

TEST_F(EnvelopeTest, AnEnvelopeSignedWithAnotherKeyFailsVerification) {
    const SecretKey other = SecretKey::generate();
    // The signature has the right form and fits its payload, so only the key can make it fail.
    expectMessage([&] { envelope(signEnvelope("{}", other), key); }, "Release signature verification failed.");
}

TEST_F(EnvelopeTest, StructuralFaultsFailWithTheJsonReadersOwnErrors) {
    const json outer = parts(signedText({{"a", 1}}));
    EXPECT_THROW(envelope("{\"payload\":", key), json::parse_error);
    // A missing member, a mistyped one and an outer value that is no object keep the JSON reader's
    // distinct exception types; they are not folded into one of the envelope's messages.
    EXPECT_THROW(envelope(json{{"signature", outer["signature"]}}.dump(), key), json::out_of_range);
    EXPECT_THROW(envelope(json{{"payload", outer["payload"]}}.dump(), key), json::out_of_range);
    EXPECT_THROW(envelope(json{{"payload", 5}, {"signature", outer["signature"]}}.dump(), key), json::type_error);
    EXPECT_THROW(envelope(json{{"payload", outer["payload"]}, {"signature", 5}}.dump(), key), json::type_error);
    EXPECT_THROW(envelope("[1,2]", key), json::type_error);
    // A signed payload that is not JSON is parsed only after it verified.
    EXPECT_THROW(envelope(signEnvelope("not json", devKey()), key), json::parse_error);
}

// An envelope laid out as written is decoded from its text in place; every other
// layout must still be read as the JSON reader reads it.
TEST_F(EnvelopeTest, EveryLayoutOfTheEnvelopeIsReadAsTheJsonReaderReadsIt) {
    const std::string payload = R"({"a":"???"})";  // its Base64 holds a '/'
    const std::string text = signEnvelope(payload, devKey());
    const json outer = parts(text);
    const std::string encoded = outer["payload"];
    ASSERT_NE(encoded.find('/'), std::string::npos);
    const std::string signature = outer["signature"];
    std::string escaped = encoded;
    // After the insertion the slash sits at `at + 1`, so the search resumes at `at + 2`; starting
    // any earlier would find the same slash again and never end.
    for (auto at = escaped.find('/'); at != std::string::npos; at = escaped.find('/', at + 2)) escaped.insert(at, "\\");
    const std::string other = base64("{}");
    // When a member is repeated, the JSON reader keeps the last one, so the signed payload must
    // win only when it comes last, and a payload nested in "x" must not count at all. The escaped
    // line break is valid JSON, so it fails later, as Base64.
    const std::vector<Verdict> cases = {
        {"as written", text, nullptr},
        {"escaped slashes", R"({"payload":")" + escaped + R"(","signature":")" + signature + R"("})", nullptr},
        {"space before the payload", R"({ "payload":")" + encoded + R"(","signature":")" + signature + R"("})", nullptr},
        {"signature first", R"({"signature":")" + signature + R"(","payload":")" + encoded + R"("})", nullptr},
        {"payload twice, the signed one last",
         R"({"payload":")" + other + R"(","signature":")" + signature + R"(","payload":")" + encoded + R"("})", nullptr},
        {"payload twice, the signed one first",
         R"({"payload":")" + encoded + R"(","signature":")" + signature + R"(","payload":")" + other + R"("})",
         "Release signature verification failed."},
        {"payload twice, an empty one last",
         R"({"payload":")" + encoded + R"(","signature":")" + signature + R"(","payload":""})",
         "Release signature verification failed."},
        {"a nested payload member",
         R"({"payload":")" + encoded + R"(","signature":")" + signature + R"(","x":{"payload":""}})", nullptr},
        {"a line break in the payload",
         R"({"payload":")" + encoded.substr(0, 4) + "\\n" + encoded.substr(4) + R"(","signature":")" + signature +
             R"("})",
         "Invalid signed metadata."},
    };
    expectVerdicts(cases, payload);
    // Payload and signature are intact in the first three texts, so reading in place must still
    // notice what follows the signature: a stray letter, a missing brace or one too many.
    for (const std::string& broken : {text + "x", text.substr(0, text.size() - 1), text + "}",
                                      R"({"payload":")" + encoded + R"(",)" + R"("signature":)" + signature + "}"})
        // An unquoted signature may read as a number too large to hold before the
        // reader reaches the letter that makes it no JSON; both are the reader's refusal.
        EXPECT_THROW(verifiedPayload(broken, key), json::exception) << broken.substr(broken.size() - 20);
}

TEST_F(EnvelopeTest, SigningAndVerifyingMatchThePublishedEd25519Vector) {
    TempDir dir;
    // The trailing newline shows that a key file may end in one.
    writeFile(dir / "release.key", rfcSecret + "\n");
    const SecretKey rfcKey = SecretKey::read(dir / "release.key");
    EXPECT_EQ(rfcKey.publicKeyHex(), rfcPublic);
    // Ed25519 signatures are deterministic, so signing can be compared with the published value
    // and not merely verified.
    EXPECT_EQ(parts(signEnvelope("", rfcKey))["signature"], rfcSignature);

    // The vector's signature verifies (the empty payload then fails only as JSON);
    // with one bit changed it does not.
    EXPECT_THROW(envelope(envelopeText("", rfcSignature), rfcPublic), json::parse_error);
    std::string flipped = rfcSignature;
    // The digit at index 10 goes from '6' to '0'. The text keeps 128 hexadecimal digits and so
    // passes the check of its form and reaches verification.
    flipped[10] = flipped[10] == '0' ? '1' : '0';
    expectMessage([&] { envelope(envelopeText("", flipped), rfcPublic); }, "Release signature verification failed.");
}

// A large payload is decoded in slices of 4 Mi characters on several threads; the
// verdict must be the one of decoding the whole text at once, wherever a fault lies.
TEST_F(EnvelopeTest, ALargePayloadGetsTheVerdictOfItsWholeTextWhereverAFaultLies) {
    constexpr std::size_t slice = std::size_t{4} << 20;
    // With slices of 4,194,304 characters this makes 9,436,184 bytes, which encode to 12,581,580
    // characters: two full slices and a third that is 1,332 short and ends in a single '='.
    std::string payload(3 * slice / 4 * 3 - 1000, '\0');  // a little short of three slices of text
    randombytes_buf(payload.data(), payload.size());
    const std::string text = signEnvelope(payload, devKey());
    const std::string encoded = parts(text)["payload"];
    const std::string signature = parts(text)["signature"];
    // Overwrites characters without changing the length, so the other offsets keep their place
    // within the slices.
    const auto at = [&](std::size_t offset, std::string_view put) {
        std::string changed = encoded;
        changed.replace(offset, put.size(), put);
        return envelopeText(changed, signature);
    };
    // Joins the text by hand because envelopeText would escape a backslash or control character
    // again, and the reader would never meet the raw one.
    const auto laidOut = [&](const std::string& payloadText) {
        return R"({"payload":")" + payloadText + R"(","signature":")" + signature + R"("})";
    };
    std::string escaped = encoded;
    // The added backslash moves all later characters by one, so positions in the raw text no
    // longer match positions in the Base64.
    escaped.insert(escaped.find('/', slice), "\\");  // "\/" reads as '/'
    // A slice's length is a multiple of four, so "AA==" at slice - 4 is exactly the first slice's
    // last group. Decoded alone that slice would be valid, yet padding may stand only at the end
    // of the whole text. Swapping a letter for 'A' or 'B' keeps the Base64 valid, so only the
    // signature can expose it.
    const std::vector<Verdict> cases = {
        {"as written", text, nullptr},
        {"an escape in the second slice", laidOut(escaped), nullptr},
        {"padding that ends the first slice", at(slice - 4, "AA=="), "Invalid signed metadata."},
        {"padding that ends the second slice", at(2 * slice - 4, "AAA="), "Invalid signed metadata."},
        {"padding at the start of the second slice", at(slice, "AA=="), "Invalid signed metadata."},
        {"a stray character in the second slice", at(slice + 5, "!"), "Invalid signed metadata."},
        {"a stray character in the last group", at(encoded.size() - 1, "!"), "Invalid signed metadata."},
        {"a changed letter in the second slice", at(slice + 5, encoded[slice + 5] == 'A' ? "B" : "A"),
         "Release signature verification failed."},
        {"one character short", envelopeText(encoded.substr(0, encoded.size() - 1), signature),
         "Invalid signed metadata."},
    };
    expectVerdicts(cases, payload);
    std::string control = encoded;
    control[slice + 9] = '\x01';  // raw, as no JSON text may hold it
    EXPECT_THROW(verifiedPayload(laidOut(control), key), json::parse_error);
}

TEST_F(EnvelopeTest, EveryFlippedByteOfAnEnvelopeIsRefused) {
    const std::string text = signedText({{"schema", 1}, {"revision", std::string(40, 'a')}});
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string damaged = text;
        // Flipping the lowest bit gives a different fault by position: '{' becomes 'z' and breaks
        // the JSON, the 'p' of "payload" becomes 'q' and the member goes missing, a digit 0 in the
        // signature becomes 1 and verification fails. Hence any exception is accepted.
        damaged[i] = static_cast<char>(damaged[i] ^ 1);
        EXPECT_ANY_THROW(envelope(damaged, key)) << "byte " << i;
    }
}

}  // namespace
}  // namespace bwd::testing
