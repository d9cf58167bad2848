/*
 * Checks the chain that lets a launcher believe a release channel: root keys sign a list of
 * release keys, and a listed key signs the channel or seals an app folder. A test builds a
 * KeyDocument, signs it with signKeyDocument and hands the text to accept, which judges it and
 * then stores it; the ReleaseKeys it returns go on to channelSignedBy. Three things carry over
 * between steps: release-keys.json in the state folder, the test clock, and the keys the process
 * currently trusts. A row that needs a fresh start removes the file first, while the sequence test
 * needs the file to stay.
 */
#include <bwd/settings.hpp>
#include <optional>

#include "core/failure.hpp"
#include "core/locations.hpp"
#include "fs/atomic.hpp"
#include "platform/platform.hpp"
#include "release/channel.hpp"
#include "release/envelope.hpp"
#include "release/freshness.hpp"
#include "release/key_document.hpp"
#include "release/seal.hpp"
#include "release_fixture.hpp"

namespace bwd::testing {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Three offline roots and three release keys, made for the test.
struct Keys {
    SecretKey rootA = SecretKey::generate();
    SecretKey rootB = SecretKey::generate();
    SecretKey rootC = SecretKey::generate();
    SecretKey outsider = SecretKey::generate();  // a root no build knows
    // document() lists `current` and `old`; `next` appears where a test builds a list of its own,
    // or as the key that no list names.
    SecretKey current = SecretKey::generate();
    SecretKey next = SecretKey::generate();
    SecretKey old = SecretKey::generate();
};

const Keys& keys() {
    // Made on the first call and then kept for the process, so a document signed in one helper
    // verifies against the roots another helper names. The case tables hold references and
    // pointers into it, which stay valid for the same reason.
    static const Keys made;
    return made;
}

UtcTime at(const char* text) { return parseUtcTime(text); }

class KeyDocumentTest : public ReleaseTest {
protected:
    void SetUp() override {
        // Fixed values replace the machine's own, so that no result depends on where or when the
        // tests run. The clock falls between the two key expiries in document(): the old key
        // lapsed on 2029-06-01, the current one holds until 2031-01-01.
        os::setOsVersionForTesting("14.5");
        setUtcNowForTesting(at("2029-12-25T00:00:00Z"));
        fs::create_directories(state);
    }

    // The roots a build of one root, or of three of which two must sign, knows.
    static RootKeys oneRoot() { return {{keys().rootA.publicKeyHex()}, 1}; }
    // The last member is how many different roots must have signed. Signatures by A and C reach 2;
    // B alone does not, and neither does B twice, since a root counts once.
    static RootKeys twoOfThree() {
        return {{keys().rootA.publicKeyHex(), keys().rootB.publicKeyHex(), keys().rootC.publicKeyHex()}, 2};
    }

    // A document of `sequence` listing the current key until 2031 and the old one
    // until 2029-06 (past at the test's now).
    static KeyDocument document(std::uint64_t sequence, const char* expires = "2030-12-25T00:00:00Z") {
        return {sequence,
                at(expires),
                {{keys().current.publicKeyHex(), at("2031-01-01T00:00:00Z")},
                 {keys().old.publicKeyHex(), at("2029-06-01T00:00:00Z")}}};
    }

    // Accepts and keeps the document, as the channel's check does once the channel passed.
    ReleaseKeys accept(const std::string& text, const RootKeys& roots) {
        // A refused document throws here, so keepKeyDocument is not reached for it. Keeping it has
        // two effects the tests rely on: the file sets the lowest sequence accepted next time, and
        // the keys become those trustedReleaseKeys() returns.
        const AcceptedKeys accepted = acceptKeyDocument(text, state, roots, utcNow());
        keepKeyDocument(accepted, state);
        return accepted.keys;
    }

    // The channel as a launcher judges it once the key document was accepted.
    json channelSignedBy(const SecretKey& key, const ReleaseKeys& trusted) {
        // The channel itself is well formed in every call; only the signer and the set of trusted
        // keys vary, so a refusal comes from the keys.
        json channel = goodChannel();
        return verifiedChannel(signEnvelope(channel.dump(), key), state, trusted);
    }

    // Joined while the object is constructed, so `temp` must have its value by the end of the base
    // class's construction, before SetUp runs.
    fs::path state = temp / "state";
};

TEST_F(KeyDocumentTest, ADocumentIsAcceptedOnlyWithEnoughOfTheBuildsRootSignatures) {
    const Keys& k = keys();
    // The cases keep pointers from c_str(), so this string must outlive the table and stay
    // unchanged.
    const std::string unsignedByRoots = "The list of release keys is not signed by this updater's root keys.";
    // Two refusals are told apart. Too few valid signatures give the sentence above, whoever
    // signed; a build whose own roots can never reach the threshold, such as one root with a
    // threshold of 2, is reported as having no verification key even when that root did sign.
    struct Case {
        const char* name;
        RootKeys roots;
        std::vector<const SecretKey*> signers;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {"one root of one", oneRoot(), {&k.rootA}, nullptr},
        {"a root not in the build", oneRoot(), {&k.outsider}, unsignedByRoots.c_str()},
        {"a release key signing its own list", oneRoot(), {&k.current}, unsignedByRoots.c_str()},
        {"no signature at all", oneRoot(), {}, unsignedByRoots.c_str()},
        {"two of three", twoOfThree(), {&k.rootA, &k.rootC}, nullptr},
        {"three of three", twoOfThree(), {&k.rootA, &k.rootB, &k.rootC}, nullptr},
        {"threshold not met: one of three", twoOfThree(), {&k.rootB}, unsignedByRoots.c_str()},
        {"one root signing twice counts once", twoOfThree(), {&k.rootB, &k.rootB}, unsignedByRoots.c_str()},
        {"an outsider does not make up the count", twoOfThree(), {&k.rootA, &k.outsider}, unsignedByRoots.c_str()},
        {"a build whose threshold no set can meet", RootKeys{{k.rootA.publicKeyHex()}, 2}, {&k.rootA},
         "This updater has no release verification key."},
        {"a build with no root", RootKeys{{}, 1}, {&k.rootA}, "This updater has no release verification key."},
    };
    for (const auto& c : cases) {
        std::vector<SecretKey> signers;
        for (const SecretKey* signer : c.signers) signers.push_back(*signer);
        // With nothing remembered, the sequence rule has no say and the signatures alone decide.
        // Removing a file that does not exist is no error, so the first row may run this too.
        fs::remove(state / "release-keys.json");
        const std::string text = signKeyDocument(document(1), signers);
        if (c.message) {
            expectMessage([&] { accept(text, c.roots); }, c.message, c.name);
        } else {
            // The document lists two keys, but the old one expired on 2029-06-01, before the
            // test's now, so only the current key may come out.
            EXPECT_EQ(accept(text, c.roots).keys, std::vector<std::string>{k.current.publicKeyHex()}) << c.name;
        }
    }
}

TEST_F(KeyDocumentTest, ASignatureOverOtherBytesOrAMalformedDocumentIsRefused) {
    const std::string good = signKeyDocument(document(1), {keys().rootA});
    json tampered = json::parse(good);
    KeyDocument widened = document(1);
    // This extra release key is one no root approved. Signatures that were not bound to the exact
    // payload bytes would let it in.
    widened.keys.push_back({keys().outsider.publicKeyHex(), at("2031-01-01T00:00:00Z")});
    // The roots' signatures of one list carried over onto another.
    tampered["payload"] = json::parse(signKeyDocument(widened, {keys().rootA}))["payload"];
    expectMessage([&] { accept(tampered.dump(), oneRoot()); },
                  "The list of release keys is not signed by this updater's root keys.", "payload swapped");

    // Signs any payload with a real root key, over the text before it is turned into base64. The
    // signature therefore holds, and the refusal has to come from what the payload says.
    const auto signedPayload = [&](const json& payload) {
        const std::string text = payload.dump();
        const json signature = {{"key", keys().rootA.publicKeyHex()}, {"signature", signatureText(text, keys().rootA)}};
        return json{{"payload", base64Text(text)}, {"signatures", json::array({signature})}}.dump();
    };
    // Takes the document by value, so `base` stays intact for the next row. update() replaces
    // whole top-level members: a new release_keys array takes the place of the old one and is not
    // merged with it.
    const auto with = [](json document, const json& changes) {
        document.update(changes);
        return document;
    };
    const json base = {{"schema", 1},
                       {"sequence", 1},
                       {"expires", "2030-12-25T00:00:00Z"},
                       {"release_keys",
                        {{{"key", keys().current.publicKeyHex()}, {"expires", "2031-01-01T00:00:00Z"}}}}};
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"not JSON", "{"},
        {"no signatures member", json{{"payload", base64Text(base.dump())}}.dump()},
        {"schema 2", signedPayload(with(base, {{"schema", 2}}))},
        {"a negative sequence", signedPayload(with(base, {{"sequence", -1}}))},
        {"an expiry in another form", signedPayload(with(base, {{"expires", "2030-12-25"}}))},
        {"a key in upper case",
         signedPayload(with(base, 
             {{"release_keys", {{{"key", std::string(64, 'A')}, {"expires", "2031-01-01T00:00:00Z"}}}}}))},
        {"a root listed as a release key",
         signedPayload(with(base, 
             {{"release_keys", {{{"key", keys().rootA.publicKeyHex()}, {"expires", "2031-01-01T00:00:00Z"}}}}}))},
    };
    for (const auto& c : cases) {
        // Stays empty when nothing is thrown, which then fails the check below; an accepted
        // document cannot slip through the catch.
        std::string message;
        try {
            accept(c.text, oneRoot());
        } catch (const std::exception& error) {
            message = error.what();
        }
        EXPECT_TRUE(message == "Invalid list of release keys." || message == "Invalid update expiry.")
            << c.name << ": " << message;
    }
}

TEST_F(KeyDocumentTest, TheSequenceNeverGoesBackAndIsRememberedInTheStateFolder) {
    const RootKeys roots = oneRoot();
    accept(signKeyDocument(document(5), {keys().rootA}), roots);
    EXPECT_TRUE(fs::is_regular_file(state / "release-keys.json"));
    // The rows share one state folder and their order matters. The bar starts at 5, an equal
    // sequence passes, and accepting 6 raises the bar, so the 5 that passed in the first row is
    // refused in the last.
    struct Case {
        const char* name;
        std::uint64_t sequence;
        bool accepted;
    } cases[] = {
        {"the same sequence again", 5, true},
        {"one lower", 4, false},
        {"the first", 1, false},
        {"one higher", 6, true},
        {"back to the one before", 5, false},
    };
    for (const auto& c : cases) {
        const std::string text = signKeyDocument(document(c.sequence), {keys().rootA});
        if (c.accepted) EXPECT_NO_THROW(accept(text, roots)) << c.name;
        else expectMessage([&] { accept(text, roots); }, "An older list of release keys was rejected.", c.name);
    }
    // A remembered file that no root of this build signed does not hold the bar.
    atomicWrite(state / "release-keys.json", signKeyDocument(document(99), {keys().outsider}));
    // Sequence 2 lies below both the outsider's 99 and the 6 accepted earlier. That it passes
    // shows the bar is read from the file each time, not held in memory, and that an unsigned
    // claim in the file counts for nothing.
    EXPECT_NO_THROW(accept(signKeyDocument(document(2), {keys().rootA}), roots));
}

TEST_F(KeyDocumentTest, ADocumentPastItsExpiryAndTheSkewIsOutOfDate) {
    // An expiry 12 hours before now still passes, while one 24 hours and one second before it does
    // not.
    struct Case {
        const char* name;
        const char* expires;
        const char* now;
        bool fresh;
    } cases[] = {
        {"a year ahead", "2030-12-25T00:00:00Z", "2029-12-25T00:00:00Z", true},
        {"within the skew", "2029-12-24T12:00:00Z", "2029-12-25T00:00:00Z", true},
        {"a second past the skew", "2029-12-23T23:59:59Z", "2029-12-25T00:00:00Z", false},
        {"far in the future", "9999-12-31T23:59:59Z", "2029-12-25T00:00:00Z", true},
    };
    for (const auto& c : cases) {
        fs::remove(state / "release-keys.json");
        setUtcNowForTesting(at(c.now));
        const std::string text = signKeyDocument(document(1, c.expires), {keys().rootA});
        if (c.fresh) {
            EXPECT_NO_THROW(accept(text, oneRoot())) << c.name;
            continue;
        }
        // Only Failure is caught, because its kind is what matters here: an outdated list must be
        // distinguishable from a forged one. An exception of another type leaves the test body and
        // fails it.
        try {
            accept(text, oneRoot());
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.kind(), FailureKind::OutOfDate) << c.name;
        }
    }
}

TEST_F(KeyDocumentTest, OnlyAListedUnexpiredReleaseKeyMaySignTheChannel) {
    const Keys& k = keys();
    const char* const refused = "Release signature verification failed.";
    // The skew applies to a key's validity as well. The old key ends at 2029-06-01T00:00:00Z and
    // still signs 23 hours later; the current key ends at 2031-01-01T00:00:00Z and is gone 24
    // hours and one second later. A root signs lists, not channels, so its own signature on a
    // channel is refused.
    struct Case {
        const char* name;
        const SecretKey& signer;
        const char* now;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {"the current key", k.current, "2029-12-25T00:00:00Z", nullptr},
        {"a key past its validity", k.old, "2029-12-25T00:00:00Z", refused},
        {"a key past its validity, within the skew", k.old, "2029-06-01T23:00:00Z", nullptr},
        {"a key never delegated", k.next, "2029-12-25T00:00:00Z", refused},
        {"the root itself", k.rootA, "2029-12-25T00:00:00Z", refused},
        // Every listed key has lapsed: nothing is trusted at all.
        {"the current key after its validity", k.current, "2031-01-02T00:00:01Z",
         "This updater has no release verification key."},
    };
    for (const auto& c : cases) {
        fs::remove(state / "release-keys.json");
        setUtcNowForTesting(at(c.now));
        // Expires after every clock value in the table, so the document is in date in each row and
        // only the validity of the keys listed in it is tested.
        KeyDocument listed = document(1, "2032-01-01T00:00:00Z");
        // Runs outside expectMessage, so it must succeed even in the last row, where no listed key
        // is still valid. An empty set of keys is reported when a channel is judged, not when the
        // list is accepted.
        const ReleaseKeys trusted = accept(signKeyDocument(listed, {k.rootA}), oneRoot());
        if (!c.message) EXPECT_NO_THROW(channelSignedBy(c.signer, trusted)) << c.name;
        else expectMessage([&] { channelSignedBy(c.signer, trusted); }, c.message, c.name);
    }
}

TEST_F(KeyDocumentTest, AfterARevocationTheRevokedKeyIsRefusedAndReplayingTheOldListFails) {
    const Keys& k = keys();
    KeyDocument both{1, at("2030-12-25T00:00:00Z"),
                     {{k.current.publicKeyHex(), at("2031-01-01T00:00:00Z")},
                      {k.next.publicKeyHex(), at("2031-01-01T00:00:00Z")}}};
    const std::string before = signKeyDocument(both, {k.rootA});
    EXPECT_NO_THROW(channelSignedBy(k.current, accept(before, oneRoot())));

    KeyDocument revoked = both;
    // The higher number is what shuts out the old list. An equal sequence is accepted again, so a
    // second list that stayed at 1 would let the first one be replayed.
    revoked.sequence = 2;
    // The first entry is the current key, going by the order in which `both` was filled.
    revoked.keys.erase(revoked.keys.begin());
    const ReleaseKeys after = accept(signKeyDocument(revoked, {k.rootA}), oneRoot());
    expectMessage([&] { channelSignedBy(k.current, after); }, "Release signature verification failed.", "revoked");
    EXPECT_NO_THROW(channelSignedBy(k.next, after));
    // The accepted list replaces the keys of the whole process, so code that asks for them without
    // being handed a list sees the revocation too.
    EXPECT_EQ(trustedReleaseKeys().keys, after.keys);
    // A server that serves the list from before the revocation is refused.
    expectMessage([&] { accept(before, oneRoot()); }, "An older list of release keys was rejected.", "replayed");
}

// A backup lies in the state folder beside the key document remembered there: a
// rollback, which checks no channel and may run offline, still knows the key that
// sealed a release published after a rotation.
TEST_F(KeyDocumentTest, ASealByADelegatedKeyVerifiesBesideTheRememberedKeyDocument) {
    const fs::path app = state / "backup-1";
    makeSampleGame(app, {"--files", "2"});
    writeSeal(app, keys().next);
    // Kept in another folder so that `state`, where the backup lies, still holds no
    // release-keys.json.
    keepKeyDocument(AcceptedKeys{}, temp / "elsewhere");  // this process trusts no key now
    expectMessage([&] { verifySeal(app); }, "The updated Mac app signature is invalid.", "nothing remembered");

    // verifySeal is given only the folder and no roots, so the document has to be signed by a root
    // this build really knows; the keys generated for the test would not do.
    const SecretKey root = SecretKey::read(fs::path(std::string(settings::devKeyDirectory)) / "root.key");
    const KeyDocument listed{1, at("2030-12-25T00:00:00Z"), {{keys().next.publicKeyHex(), at("2030-01-01T00:00:00Z")}}};
    atomicWrite(state / "release-keys.json", signKeyDocument(listed, {root}));
    setUtcNowForTesting(at("2035-01-01T00:00:00Z"));  // long after both expiries
    // Expiry does not count for seals as it does for channels: the key lapsed on 2030-01-01 and
    // the list on 2030-12-25, yet a release sealed earlier has to remain usable for a rollback.
    EXPECT_NO_THROW(verifySeal(app));
    // A document no root of this build signed names no key for seals.
    atomicWrite(state / "release-keys.json", signKeyDocument(listed, {keys().outsider}));
    expectMessage([&] { verifySeal(app); }, "The updated Mac app signature is invalid.", "outsider's document");
    // The first release key seals as before.
    writeSeal(app, devKey());
    // The outsider's document still lies in the state folder, so this key is recognised without
    // any help from a list.
    EXPECT_NO_THROW(verifySeal(app));
}

TEST_F(KeyDocumentTest, WithoutADelegatedKeyNothingVerifies) {
    expectMessage([&] { envelope(signedText(goodChannel()), ReleaseKeys{}); },
                  "This updater has no release verification key.");
    // These are 64 hexadecimal digits, but in upper case. A malformed key counts as no key, giving
    // the same sentence as the empty list above and not a signature failure.
    expectMessage([&] { envelope(signedText(goodChannel()), ReleaseKeys{{std::string(64, 'A')}}); },
                  "This updater has no release verification key.");
}

}  // namespace
}  // namespace bwd::testing
