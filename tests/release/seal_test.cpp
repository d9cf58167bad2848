/*
 * Seals a sample app, disturbs the app or its seal, and checks that verifySeal refuses the result
 * with one fixed message. The fixture keeps an unsealed copy and rebuilds the sealed app from it,
 * so that damage done by one table case does not leak into the next. Later tests open the signed
 * text itself, once through envelope and manifestEntries and once through sealEntries, and compare
 * the two readings. Hand-written payloads are signed with the same development key that the check
 * accepts, which leaves their form, not their signature, as the reason for refusal.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "fs/atomic.hpp"
#include "release/envelope.hpp"
#include "release/seal.hpp"
#include "release_fixture.hpp"
#include "support/errors.hpp"

namespace bwd::testing {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Tampering, a missing app and a malformed payload all have to end in this same text. An error
// thrown by the progress sink is the exception and keeps its own message.
const std::string invalid = "The updated Mac app signature is invalid.";

// Generating the game happens once per test, in SetUp; a case that needs a clean app calls
// freshSealedApp, which only copies and signs.
class SealTest : public ReleaseTest {
protected:
    void SetUp() override {
        makeSampleGame(pristine, {"--files", "3"});
        freshSealedApp();
    }

    // A sealed copy of the sample app in place of whatever `app` holds.
    void freshSealedApp() {
        // A plain recursive copy reports an error when a file already exists, so the old tree has
        // to go first. remove_all accepts a path that is not there, which matters after the case
        // that deletes the whole app.
        fs::remove_all(app);
        // Without copy_symlinks the framework's links would be followed and copied as real
        // folders, and the cases that remove Versions/Current would meet a folder with contents
        // instead of a link.
        fs::copy(pristine, app, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        writeSeal(app, devKey());
    }

    fs::path pristine = temp / "pristine.app";
    fs::path app = temp / "Brinewood Remastered.app";
};

TEST_F(SealTest, ASealedAppVerifies) {
    EXPECT_NO_THROW(verifySeal(app));
    const auto mode = fs::status(app / sealPath).permissions();
    // The comparison is exact: 0600 or 0664 would fail just as 0755 would.
    EXPECT_EQ(mode, fs::perms(0644));
}

TEST_F(SealTest, AnyChangeToTheAppBreaksTheSeal) {
    const fs::path data = app / "Contents/Resources/Data/data-0001.bin";
    const fs::path framework = app / "Contents/Frameworks/Engine.framework";
    struct Case {
        const char* name;
        // The lambdas hold the local paths by reference and run only in the loop below. The paths
        // stay right across cases because each fresh copy is put in the same place.
        std::function<void()> change;
    } cases[] = {
        {"added file", [&] { writeFile(app / "Contents/Resources/extra.txt", "x"); }},
        {"added empty folder", [&] { fs::create_directory(app / "Contents/Plugins"); }},
        {"added at the top", [&] { writeFile(app / "README", "x"); }},
        {"removed file", [&] { fs::remove(data); }},
        {"same size, one byte changed",
         [&] {
             std::string text = readFile(data);
             // Flipping the lowest bit turns 'a' (0x61) into 0x60 and leaves the length alone, so
             // comparing sizes cannot reveal the change; the content has to be hashed.
             text[100] = static_cast<char>(text[100] ^ 1);
             writeFile(data, text);
         }},
        {"longer file", [&] { writeFile(data, readFile(data) + "x"); }},
        {"file mode", [&] { fs::permissions(data, fs::perms(0600)); }},
        {"executable bit", [&] { fs::permissions(data, fs::perms(0755)); }},
        {"folder mode", [&] { fs::permissions(app / "Contents/Resources", fs::perms(0700)); }},
        {"link target",
         [&] {
             // fs::remove takes away the link itself, not the folder it leads to. The new link
             // differs from the sealed one only in its target text.
             fs::remove(framework / "Versions/Current");
             fs::create_directory_symlink("B", framework / "Versions/Current");
         }},
        {"file replaced by a link to the same content",
         [&] {
             // The copy is made before the original goes, so reading through the new link gives
             // the very bytes that were sealed. Only the kind of entry has changed.
             fs::copy_file(data, temp / "outside.bin");
             fs::remove(data);
             fs::create_symlink(temp / "outside.bin", data);
         }},
        {"link replaced by a folder",
         [&] {
             fs::remove(framework / "Versions/Current");
             fs::create_directory(framework / "Versions/Current");
         }},
        {"file beside the seal", [&] { writeFile(app / sealFolder / "CodeResources", "x"); }},
        {"seal removed", [&] { fs::remove(app / sealPath); }},
        {"seal folder removed", [&] { fs::remove_all(app / sealFolder); }},
        {"seal made a link",
         [&] {
             // The good seal moves out and stays reachable through the link, so its signature and
             // content still match. The refusal must come from the seal being a link.
             fs::rename(app / sealPath, temp / "seal");
             fs::create_symlink(temp / "seal", app / sealPath);
         }},
        {"seal signed by another key", [&] { writeSeal(app, SecretKey::generate()); }},
        {"seal damaged",
         [&] {
             std::string text = readFile(app / sealPath);
             // The middle byte is hit whatever the length, for example index 500 of 1001. The
             // expected message is the same wherever in the signed text that byte falls.
             text[text.size() / 2] = static_cast<char>(text[text.size() / 2] ^ 1);
             writeFile(app / sealPath, text);
         }},
        {"app missing", [&] { fs::remove_all(app); }},
    };
    for (const auto& c : cases) {
        freshSealedApp();
        // Proves that the fresh copy was good, so the failure that follows can only come from the
        // change. ASSERT ends the test here, since later results would mean nothing.
        ASSERT_NO_THROW(verifySeal(app)) << c.name;
        c.change();
        expectMessage([&] { verifySeal(app); }, invalid, c.name);
    }
}

// A seal made from a tree with links that lead out of the app vouches for nothing:
// the check follows each link through the links it meets, as the manifest check does.
TEST_F(SealTest, LinksThatLeadOutOfTheAppFailTheCheckEvenWhenSealed) {
    struct Case {
        const char* name;
        // The order counts, as a later link may pass through an earlier one. From
        // Contents/Resources, "../../.." is the folder holding the app. In the last case "top"
        // leads to the app itself, so "top/.." looks like Contents/Resources as text but arrives
        // at the app's parent.
        std::vector<std::pair<std::string, std::string>> links;  // path in the app, target
    } cases[] = {
        {"a link climbing out", {{"Contents/Resources/out", "../../.."}}},
        {"an absolute link", {{"Contents/Resources/out", "/etc"}}},
        {"two links that each stay inside as text",
         {{"Contents/Resources/top", "../.."}, {"Contents/Resources/up", "top/.."}}},
    };
    for (const Case& c : cases) {
        freshSealedApp();
        for (const auto& [path, target] : c.links) fs::create_symlink(target, app / path);
        // Sealing after the links exist makes the list agree with the tree, so a mismatch cannot
        // be what causes the refusal.
        writeSeal(app, devKey());
        EXPECT_EQ(errorOf([&] { verifySeal(app); }), invalid) << c.name;
    }
}

TEST_F(SealTest, ResealingAfterAChangeVerifiesAgain) {
    writeFile(app / "Contents/Resources/extra.txt", "x");
    ASSERT_ANY_THROW(verifySeal(app));
    // writeSeal has to replace the seal that is already there; an existing seal folder with
    // nothing else in it is no obstacle.
    writeSeal(app, devKey());
    EXPECT_NO_THROW(verifySeal(app));
}

TEST_F(SealTest, TheSealListsEveryEntryOutsideItsFolderInManifestForm) {
    const auto seal = envelope(readFile(app / sealPath), devKey().publicKeyHex());
    EXPECT_EQ(seal["schema"], 1);
    const auto entries = manifestEntries(seal);
    // Both flags start false, so an entry that is absent fails the test just like one with wrong
    // values.
    bool sawLink = false, sawLauncher = false;
    for (const auto& entry : entries) {
        // rfind with position 0 can match only at the start, which makes this a "does not begin
        // with" test. It covers the seal folder itself as well as its contents.
        EXPECT_NE(entry.path.rfind("Contents/_CodeSignature", 0), 0u) << entry.path;
        if (entry.path == "Contents/Frameworks/Engine.framework/Engine") {
            sawLink = entry.type == EntryType::Symlink && entry.target == "Versions/Current/Engine";
        }
        if (entry.path == "Contents/MacOS/BWDGame") {
            // A SHA-256 digest is 32 bytes, hence 64 hexadecimal digits.
            sawLauncher = entry.type == EntryType::File && entry.mode == 0755 && entry.sha256.size() == 64;
        }
    }
    EXPECT_TRUE(sawLink);
    EXPECT_TRUE(sawLauncher);
}

// The seal is read straight into typed entries: its members in any order and with
// any spacing read as the entries it lists.
TEST_F(SealTest, TheSealReadsAsTheEntriesItListsInAnyOrderOfMembers) {
    const std::string text = readFile(app / sealPath);
    const json seal = envelope(text, devKey().publicKeyHex());
    // The generic JSON route supplies the expected entries for the typed reader, so the two have
    // to agree on the same signed text.
    const auto expected = manifestEntries(seal);
    EXPECT_EQ(sealEntries(text, devKey().publicKeyHex()), expected);

    // Members in reverse order, spaced out.
    std::string reordered = "{ \"schema\" : 1 ,\n \"files\" : [";
    for (std::size_t i = 0; i < seal["files"].size(); ++i) {
        const json& entry = seal["files"][i];
        reordered += i ? ",\n  {" : "\n  {";
        std::vector<std::string> members;
        // The JSON object yields its members sorted by name, and inserting each at the front
        // reverses them: mode, path, type becomes type, path, mode. Dumping the name as JSON adds
        // its quotes and escapes.
        for (const auto& [name, value] : entry.items()) members.insert(members.begin(), json(name).dump() + " : " + value.dump());
        for (std::size_t m = 0; m < members.size(); ++m) reordered += (m ? " , " : " ") + members[m];
        reordered += " }";
    }
    reordered += "\n] }";
    // The payload text has changed, so the old signature no longer fits and the text is signed
    // anew. The entries themselves keep their order, because the comparison is between ordered
    // lists.
    EXPECT_EQ(sealEntries(signEnvelope(reordered, devKey()), devKey().publicKeyHex()), expected);
}

// Only the seal's own form is read: the seal is signed, so anything else was not
// written by the publisher, and the app is refused.
TEST_F(SealTest, APayloadOfAnyOtherFormIsRefused) {
    // JSON has no octal numbers: mode 420 is 0644, and 493 in the folder below is 0755.
    const std::string file =
        R"({"bytes":1,"mode":420,"path":"Contents/a","sha256":")" + std::string(64, 'c') + R"(","type":"file"})";
    const std::string folder = R"({"mode":493,"path":"Contents","type":"directory"})";
    struct Case {
        const char* name;
        // The payloads are written by hand because a JSON library would not produce some of them,
        // such as a repeated member or cut-off text. The mode 4294967716 is 2^32 + 420, so a
        // reader that kept only the low 32 bits would take it for a valid 0644.
        std::string payload;
    } cases[] = {
        {"schema 2", R"({"files":[],"schema":2})"},
        {"schema as text", R"({"files":[],"schema":"1"})"},
        {"schema 1.0", R"({"files":[],"schema":1.0})"},
        {"no schema", R"({"files":[]})"},
        {"no files", R"({"schema":1})"},
        {"files twice", R"({"files":[],"files":[],"schema":1})"},
        {"files an object", R"({"files":{},"schema":1})"},
        {"another member", R"({"files":[],"other":1,"schema":1})"},
        {"an entry that is a number", R"({"files":[5],"schema":1})"},
        {"an entry with another member", R"({"files":[{"mode":493,"path":"a","type":"directory","x":1}],"schema":1})"},
        {"an entry with a member twice", R"({"files":[{"mode":493,"path":"a","path":"b","type":"directory"}],"schema":1})"},
        {"a folder with a digest", R"({"files":[{"mode":493,"path":"a","sha256":"c","type":"directory"}],"schema":1})"},
        {"a file without its size",
         R"({"files":[{"mode":420,"path":"a","sha256":")" + std::string(64, 'c') + R"(","type":"file"}],"schema":1})"},
        {"a link without its target", R"({"files":[{"mode":511,"path":"a","type":"symlink"}],"schema":1})"},
        {"an unknown type", R"({"files":[{"mode":493,"path":"a","type":"hardlink"}],"schema":1})"},
        {"a negative mode", R"({"files":[{"mode":-1,"path":"a","type":"directory"}],"schema":1})"},
        {"a fractional mode", R"({"files":[{"mode":420.5,"path":"a","type":"directory"}],"schema":1})"},
        {"a mode past 32 bits", R"({"files":[{"mode":4294967716,"path":"a","type":"directory"}],"schema":1})"},
        {"a path that is a number", R"({"files":[{"mode":493,"path":5,"type":"directory"}],"schema":1})"},
        {"a size that is text",
         R"({"files":[{"bytes":"1","mode":420,"path":"a","sha256":")" + std::string(64, 'c') +
             R"(","type":"file"}],"schema":1})"},
        {"trailing text", "{\"files\":[" + folder + "," + file + "],\"schema\":1}x"},
        {"cut short", "{\"files\":[" + folder + "," + file},
        {"an array", "[" + folder + "]"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        // This direct call is what pins the form. verifySeal could also refuse such a payload for
        // not matching the app, so its result below shows only that the reader's error becomes the
        // common message.
        EXPECT_ANY_THROW(sealEntries(signEnvelope(c.payload, devKey()), devKey().publicKeyHex())) << c.name;
        atomicWrite(app / sealPath, signEnvelope(c.payload, devKey()));
        expectMessage([&] { verifySeal(app); }, invalid, c.name);
    }
    // The well-formed neighbour of those cases reads.
    EXPECT_EQ(sealEntries(signEnvelope("{\"files\":[" + folder + "," + file + "],\"schema\":1}", devKey()),
                          devKey().publicKeyHex())
                  .size(),
              2u);
}

TEST_F(SealTest, AProgressSinkThatThrowsEndsTheCheckWithItsOwnError) {
    writeFile(app / "Contents/Resources/big.bin", std::string(5 << 20, 'x'));
    // The big file has to be part of the seal, or the check could fail with the signature message
    // instead of the sink's error.
    writeSeal(app, devKey());
    try {
        verifySeal(app, [](const std::string&) { throw std::runtime_error("Update cancelled."); });
        // Reached if verifySeal swallows the sink's error or does not call the sink at all.
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Update cancelled.");
    }
}

TEST_F(SealTest, SealingRefusesAFolderOfSomethingElse) {
    // The extra file sits beside a valid seal, so it is the stranger in the folder that makes
    // writeSeal refuse, not a missing or broken seal.
    writeFile(app / sealFolder / "CodeResources", "x");
    EXPECT_ANY_THROW(writeSeal(app, devKey()));
    fs::remove_all(temp / "plain");
    fs::create_directories(temp / "plain");
    EXPECT_ANY_THROW(writeSeal(temp / "plain", devKey())) << "an app without Contents";
}

}  // namespace
}  // namespace bwd::testing
