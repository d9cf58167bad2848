/*
 * Drives the release publishing tool as a separate program against a sample game app, then reads
 * the tree it wrote with the release library's own functions, so both sides must agree on the
 * format. The usual path runs from the app through a publish run to a signed channel document,
 * from there to the manifest it names, and from the manifest's entries to blobs named by digest.
 * Tests then damage, age, re-sign or remove one piece and check the exit status, the message and
 * what stayed on disk. Exit status 1 stands for a refused or failed operation and 2 for wrong
 * arguments. The steps within a test build on each other: a helper that reads the channel needs a
 * successful publish before it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <bwd/settings.hpp>
#include <functional>
#include <set>

#include "core/locations.hpp"
#include "fs/hash.hpp"
#include "release/channel.hpp"
#include "release/envelope.hpp"
#include "release/freshness.hpp"
#include "release/manifest.hpp"
#include "release/seal.hpp"
#include "release_fixture.hpp"
#include "support/chunk_vector.hpp"
#include "support/random_bytes.hpp"

namespace bwd::testing {
namespace fs = std::filesystem;
using nlohmann::json;
namespace {

// Every regular file below a folder, by relative path.
std::set<std::string> filesBelow(const fs::path& root) {
    std::set<std::string> files;
    // The recursive iterator throws on a folder that does not exist. Returning an empty set lets
    // the refusal tests ask about tree folders that were not created.
    if (!fs::exists(root)) return files;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        // The result is a sorted set of relative names, so two snapshots of a folder can be
        // compared with == whatever order the file system lists them in. Folders are left out, and
        // an empty folder therefore looks the same as a missing one.
        if (item.is_regular_file()) files.insert(fs::relative(item.path(), root).string());
    }
    return files;
}

// Gives each test its own app and an output tree that does not exist yet. The helpers read the
// tree's current state from disk at every call, so their results follow the latest publication; a
// value needed for a before-and-after comparison must be saved first.
class PublishTest : public ReleaseTest {
protected:
    void SetUp() override { makeSampleGame(app, {"--version", "1.0", "--files", "4"}); }

    // Runs the tool on the app with extra options placed after the fixed ones. Without a --key
    // option the release is signed with the development key, which is what channel() and entries()
    // check against.
    ProgramResult publish(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> arguments{"publish", app.string(), "--to", tree.string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return publishTool(arguments);
    }
    ProgramResult verify() { return publishTool({"verify", tree.string()}); }

    // Opens the signed document with the development public key. After a publication with another
    // key this helper does not apply; such tests run the verify command with that key's public
    // file instead.
    json channel() { return envelope(readFile(tree / "updates/macos/latest.json"), devKey().publicKeyHex()); }
    // Follows the same chain as a reader of the tree: the channel gives the manifest's file name,
    // and the manifest text is checked against that channel before its entries are taken.
    std::vector<ManifestEntry> entries() {
        const json current = channel();
        const std::string text = readFile(tree / "updates/manifests" / std::string(current["manifest"]));
        return manifestEntries(verifiedManifest(text, current, devKey().publicKeyHex()));
    }
    // The blob a content of the app travels in: its own bytes, or compressed.
    fs::path blobOf(const std::string& path) {
        // Looks the path up in the current manifest, which is read again on each call. An entry
        // with a compressed form is stored under the digest of the compressed bytes, so using
        // entry.sha256 for it would point to a file that is not there. An unlisted path throws,
        // which fails the test at once instead of handing on an empty path.
        for (const ManifestEntry& entry : entries()) {
            if (entry.path == path) return tree / "updates/blobs" / (entry.zstd ? entry.zstd->sha256 : entry.sha256);
        }
        throw std::runtime_error("not published: " + path);
    }

    // Both paths are built from the base class's temp, which is ready by then because base classes
    // are constructed before members.
    fs::path app = temp / "Brinewood Remastered.app";
    fs::path tree = temp / "www";
};

TEST_F(PublishTest, APublishedReleaseIsWhatTheLauncherAccepts) {
    const auto result = publish();
    ASSERT_EQ(result.code, 0) << result.output;

    const json current = channel();
    EXPECT_NO_THROW(checkChannelDocument(current));
    // A publication into an empty tree starts the count at 1; later ones add one each.
    EXPECT_EQ(current["sequence"], 1);
    EXPECT_EQ(current["minimum_os"], "11");
    // The revision expected in the channel comes from the app's own release.json, while the
    // version is the one SetUp gave the sample game.
    const json identity = json::parse(readFile(app / "Contents/Resources/release.json"));
    EXPECT_EQ(current["revision"], identity["revision"]);
    EXPECT_EQ(current["version"], "1.0");

    const std::string manifestText = readFile(tree / "updates/manifests" / std::string(current["manifest"]));
    const json manifest = verifiedManifest(manifestText, current, devKey().publicKeyHex());
    // Every entry of the app is listed, the seal included, and every content is a blob
    // named by its bytes' digest (the content's own, or of its compressed form).
    // Every folder is listed before its contents, so staging can set folder modes in
    // reverse order after everything is in place.
    std::set<std::string> listed;
    for (const auto& entry : manifestEntries(manifest)) {
        // Checking the direct parent is enough. For "Contents/MacOS/BWDGame" the folder
        // "Contents/MacOS" must already be listed, and that entry in turn needed "Contents" when
        // its turn came. A top-level entry has no slash and needs no parent.
        const auto slash = entry.path.rfind('/');
        if (slash != std::string::npos) {
            EXPECT_TRUE(listed.count(entry.path.substr(0, slash))) << entry.path;
        }
        // Must come before the file filter below: folders have to enter the set too, or the parent
        // check would fail for the next entry inside them.
        listed.insert(entry.path);
        if (entry.type != EntryType::File) continue;
        const fs::path blob = blobOf(entry.path);
        EXPECT_EQ(hashFile(blob), blob.filename().string()) << entry.path;
        // The blob's mode is 0644 for every file, the game's executable included; it does not
        // follow the mode of the file in the app.
        EXPECT_EQ(fs::status(blob).permissions(), fs::perms(0644));
    }
    EXPECT_TRUE(listed.count(std::string(sealPath)));
    EXPECT_TRUE(listed.count("Contents/Frameworks/Engine.framework/Versions/Current"));
    // No seal command ran in this test, so a valid seal here shows that publishing seals the app
    // folder itself.
    EXPECT_NO_THROW(verifySeal(app));

    const auto verified = verify();
    EXPECT_EQ(verified.code, 0) << verified.output;
}

// The publisher cuts a large file where the format says: the fixed vector's content
// is published as exactly the vector's chunks.
TEST_F(PublishTest, ALargeFileIsPublishedAsTheFixedVectorsChunks) {
    writeFile(app / "Contents/Resources/vector.bin", chunkVectorContent());
    ASSERT_EQ(publish().code, 0);
    std::vector<VectorChunk> published;
    for (const ManifestEntry& entry : entries()) {
        if (entry.path != "Contents/Resources/vector.bin") continue;
        // Chunks carry a length but no position, so the offset is the running sum of the lengths
        // before them: chunks of 10 and 20 bytes would start at 0 and 10 and end at 30. That final
        // sum must equal the file's size, or the chunks leave a gap or a surplus.
        std::uint64_t offset = 0;
        for (const Chunk& chunk : entry.chunks) {
            published.push_back({offset, chunk.sha256});
            offset += chunk.bytes;
        }
        EXPECT_EQ(offset, entry.bytes);
    }
    // Compares offsets and digests in order. If the file were missing from the manifest, the list
    // would stay empty and differ from the vector's cuts.
    EXPECT_EQ(published, chunkVectorCuts());
}

TEST_F(PublishTest, EachPublicationTakesTheNextSequenceAndKeepsExistingBlobs) {
    ASSERT_EQ(publish().code, 0);
    // Taken before the app changes. The edit below touches only version.txt, so this data file has
    // the same content and the same blob name in both releases.
    const fs::path data = blobOf("Contents/Resources/Data/data-0000.bin");
    // The inode number is what tells a kept file from one replaced by an identical copy; comparing
    // contents could not. The word struct is needed because stat is also the name of a function.
    struct stat before {};
    ASSERT_EQ(::stat(data.c_str(), &before), 0);

    writeFile(app / "Contents/Resources/version.txt", "Brinewood Remastered 1.1\n");
    const auto second = publish();
    ASSERT_EQ(second.code, 0) << second.output;
    EXPECT_EQ(channel()["sequence"], 2);
    EXPECT_NE(second.output.find("already present"), std::string::npos);
    struct stat after {};
    ASSERT_EQ(::stat(data.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino) << "an existing blob was rewritten";
    // Two publications times two files each, the manifest and its .zst form, make 4. The first
    // release's manifest therefore has to survive the second publication.
    EXPECT_EQ(filesBelow(tree / "updates/manifests").size(), 4u) << "each manifest and its compressed form";
    EXPECT_EQ(verify().code, 0);
}

// A blob the current release names was durable before its manifest named it: the
// next publication takes it by its size, unread, and reads each file of the app
// once. A blob under the right name and size that no release names (left by a
// publication that stopped before its flush) is not yet the right content: it is
// written again before the channel names it. Damage that comes to a named blob
// later is what verify reads every blob back for.
TEST_F(PublishTest, ABlobTheCurrentReleaseNamesIsKeptByItsSizeAndAnyOtherIsProvenFirst) {
    const std::string added = "Contents/Resources/Data/added.bin";
    struct Case {
        const char* name;
        bool named;  // by the current release
        bool rewritten;
    } cases[] = {{"named by the current release", true, false}, {"left by a stopped publication", false, true}};
    for (const auto& c : cases) {
        // Every case starts from a new tree, so its two publications get sequences 1 and 2.
        // Removing the added file does nothing in the first round, when it does not exist yet.
        fs::remove_all(tree);
        fs::remove(app / added);
        ASSERT_EQ(publish().code, 0) << c.name;
        fs::path blob;
        std::string digest;
        if (c.named) {
            blob = blobOf("Contents/Resources/Data/data-0000.bin");
        } else {
            // The next release's new content (incompressible, so it travels as its own
            // bytes), whose blob a stopped publication left.
            const std::string content = randomBytes(64 << 10, 7);
            writeFile(app / added, content);
            // The test plants this blob itself, under the digest of the raw content. That only
            // matches the name the tool will use if the content is published uncompressed; for
            // compressible data the tool would look under another name and leave the planted file
            // alone.
            blob = tree / "updates/blobs" / sha256Hex(content);
            writeFile(blob, content);
        }
        digest = blob.filename().string();
        std::string damaged = readFile(blob);
        // Flipping one bit in the middle keeps the size and the name right while the content
        // becomes wrong. A check by size alone cannot notice it, which is how the two cases are
        // told apart.
        damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 1);
        writeFile(blob, damaged);
        struct stat before {};
        // Taken after the test's own writes, so a different inode later can only come from the
        // publication.
        ASSERT_EQ(::stat(blob.c_str(), &before), 0);

        // In the second case version.txt already holds this text from the first one; there the new
        // content is the added file.
        writeFile(app / "Contents/Resources/version.txt", "Brinewood Remastered 1.1\n");
        const auto second = publish();
        ASSERT_EQ(second.code, 0) << c.name << ": " << second.output;
        EXPECT_EQ(channel()["sequence"], 2) << c.name;
        struct stat after {};
        ASSERT_EQ(::stat(blob.c_str(), &after), 0);
        // Two signs of the same decision: a rewritten blob has a new inode and the right digest
        // again, while a kept one has its old inode and still carries the damage.
        EXPECT_EQ(before.st_ino != after.st_ino, c.rewritten) << c.name;
        EXPECT_EQ(hashFile(blob) == digest, c.rewritten) << c.name;
        const auto verified = verify();
        // Publishing succeeds in both cases, but the kept blob is still damaged, so verify has to
        // fail there and say which check failed.
        EXPECT_EQ(verified.code, c.rewritten ? 0 : 1) << c.name << ": " << verified.output;
        if (!c.rewritten) {
            EXPECT_NE(verified.output.find("does not match its name"), std::string::npos) << verified.output;
        }
    }
}

TEST_F(PublishTest, AnAppTheLauncherWouldRefuseIsRefusedBeforeAnythingIsWritten) {
    // Each change is run on a new copy of the app, and the message is compared with the tool's
    // whole output, not searched for in it. Rewording an error in the tool means changing it here
    // too.
    struct Case {
        const char* name;
        std::function<void()> change;
        const char* message;
    } cases[] = {
        {"names differing in case", [&] { writeFile(app / "Contents/Resources/VERSION.TXT", "x"); },
         "Duplicate update path."},
        {"escaping link", [&] { fs::create_symlink("../../..", app / "Contents/Resources/up"); }, "Escaping symlink."},
        {"absolute link", [&] { fs::create_symlink("/usr/lib", app / "Contents/Resources/lib"); }, "Unsafe symlink."},
        {"set-user-id file", [&] { fs::permissions(app / "Contents/MacOS/BWDGame", fs::perms(04755)); },
         "Unsafe file permissions."},
        {"sticky folder", [&] { fs::permissions(app / "Contents/Resources", fs::perms(01755)); },
         "Unsafe file permissions."},
        {"reserved name", [&] { writeFile(app / "Contents/Resources/con.txt", "x"); }, "Reserved update path."},
        {"trailing space", [&] { writeFile(app / "Contents/Resources/a ", "x"); }, "Unsafe update component."},
        {"colon", [&] { writeFile(app / "Contents/Resources/a:b", "x"); }, "Unsafe update path."},
        {"named pipe", [&] { ::mkfifo((app / "Contents/Resources/pipe").c_str(), 0644); }, "Unsupported update entry."},
        {"no game executable", [&] { fs::remove(app / "Contents/MacOS/BWDGame"); }, "The updated launcher is missing."},
        {"game executable is a folder",
         [&] {
             // Something still exists under the executable's name, so this case shows that the
             // check asks for a file and not only for an existing path.
             fs::remove(app / "Contents/MacOS/BWDGame");
             fs::create_directory(app / "Contents/MacOS/BWDGame");
         },
         "The updated launcher is missing."},
        {"malformed revision",
         [&] {
             // The forty capital A's are hex digits in upper case, a form in which the revision is
             // refused; the JSON around them is well formed.
             writeFile(app / "Contents/Resources/release.json",
                       R"({"revision":")" + std::string(40, 'A') + R"(","schema":1,"version":"1.0"})");
         },
         "Invalid release identity."},
        {"malformed minimum OS", [] {}, "Invalid minimum OS."},
    };
    const fs::path pristine = temp / "pristine.app";
    // The good app is moved aside once and copied back for every case, so no change leaks into the
    // next. The changes use the app path when they are called, after the copy is in place.
    fs::rename(app, pristine);
    for (const auto& c : cases) {
        fs::remove_all(app);
        fs::remove_all(tree);
        // Links have to be copied as links. Following them would turn them into files or folders
        // and give the tool a different app from the one the sample builder made.
        fs::copy(pristine, app, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        c.change();
        // This fault lies in an option and not in the app, so its change does nothing and the row
        // is recognised by its name. Renaming the row without changing this text would publish a
        // good app and fail the case.
        const auto result = std::string(c.name) == "malformed minimum OS" ? publish({"--minimum-os", "14.x"})
                                                                          : publish();
        EXPECT_EQ(result.code, 1) << c.name;
        EXPECT_EQ(result.output, std::string("bwd-publish: ") + c.message + "\n") << c.name;
        // An empty folder would pass here as well as a missing one: what counts is that no blob or
        // manifest file was written.
        EXPECT_TRUE(filesBelow(tree / "updates/blobs").empty()) << c.name;
        EXPECT_TRUE(filesBelow(tree / "updates/manifests").empty()) << c.name;
        EXPECT_FALSE(fs::exists(tree / "updates/macos/latest.json")) << c.name;
        // The refusal must also come before the app is sealed, so the source app gains no seal
        // folder from a failed run.
        EXPECT_FALSE(fs::exists(app / sealFolder)) << c.name;
    }
}

TEST_F(PublishTest, AChannelSignedWithAnotherKeyIsNotReplaced) {
    ASSERT_EQ(publish().code, 0);
    const std::string before = readFile(tree / "updates/macos/latest.json");
    ASSERT_EQ(publishTool({"keygen", (temp / "other").string()}).code, 0);
    const auto result = publish({"--key", (temp / "other/release.key").string()});
    EXPECT_EQ(result.code, 1);
    EXPECT_NE(result.output.find("does not verify with this key"), std::string::npos) << result.output;
    // Compares the whole signed text, so even the same release signed again under a new key would
    // be seen as a change.
    EXPECT_EQ(readFile(tree / "updates/macos/latest.json"), before);
}

// The expiry counts from the moment the tool signs: between the clock read before it
// started and after it ended, plus the days asked for.
TEST_F(PublishTest, TheChannelExpiresTheGivenDaysAfterPublication) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        // For the first row this is the tool's default, since no option is passed. The value 366
        // is the largest accepted; the usage test shows 367 refused.
        int days;
    } cases[] = {
        {"default", {}, 7},
        {"one day", {"--valid-days", "1"}, 1},
        {"a leap year", {"--valid-days", "366"}, 366},
    };
    for (const auto& c : cases) {
        const UtcTime before = utcNow();
        const auto result = publish(c.options);
        const UtcTime after = utcNow();
        ASSERT_EQ(result.code, 0) << c.name << ": " << result.output;
        const json current = channel();
        const UtcTime expires = parseUtcTime(current.at("expires").get<std::string>());
        EXPECT_GE(expires, before + std::chrono::days(c.days)) << c.name;
        EXPECT_LE(expires, after + std::chrono::days(c.days)) << c.name;
        // The tool also has to print the expiry, in exactly the text stored in the channel.
        EXPECT_NE(result.output.find(current.at("expires").get<std::string>()), std::string::npos) << c.name;
    }
}

// A channel the launcher no longer believes (past its expiry, or from a publisher
// that wrote none) comes back with refresh: the same release and contents under the
// next sequence, with a new expiry, its manifest signed again to match.
TEST_F(PublishTest, RefreshSignsTheSameReleaseAgainUnderTheNextSequence) {
    struct Case {
        const char* name;
        // Edits the channel document in place before it is signed again.
        std::function<void(json&)> age;
    } cases[] = {
        {"past its expiry", [](json& c) { c["expires"] = "2020-01-01T00:00:00Z"; }},
        {"without expiry", [](json& c) { c.erase("expires"); }},
        {"still fresh", [](json&) {}},
    };
    // Published once for all cases, so each round ages the result of the one before: the refreshes
    // produce sequences 2, 3 and 4.
    ASSERT_EQ(publish().code, 0);
    const fs::path state = temp / "state";
    for (const auto& c : cases) {
        json aged = channel();
        c.age(aged);
        // Signing the edited document again keeps the signature valid, so refresh meets a channel
        // whose expiry is the only thing changed.
        writeFile(tree / "updates/macos/latest.json", signedText(aged));
        const auto blobs = filesBelow(tree / "updates/blobs");
        const auto before = entries();

        const UtcTime start = utcNow();
        const auto result = publishTool({"refresh", tree.string(), "--valid-days", "3"});
        ASSERT_EQ(result.code, 0) << c.name << ": " << result.output;
        const json current = channel();
        // The sequence is compared with the aged document and not with a fixed number, because it
        // keeps growing from round to round.
        EXPECT_EQ(current["sequence"], aged["sequence"].get<std::uint64_t>() + 1) << c.name;
        for (const char* member : {"revision", "version", "minimum_os", "schema"})
            EXPECT_EQ(current[member], aged[member]) << c.name << ": " << member;
        // A new name under the same release shows that a new manifest was written for the new
        // sequence instead of the old one being reused.
        EXPECT_NE(current["manifest"], aged["manifest"]) << c.name;
        EXPECT_GE(parseUtcTime(current["expires"].get<std::string>()), start + std::chrono::days(3)) << c.name;
        EXPECT_EQ(entries(), before) << c.name;
        EXPECT_EQ(filesBelow(tree / "updates/blobs"), blobs) << c.name << ": contents are not stored again";
        // The same state folder serves every round, which suits the rising sequence. This is the
        // launcher's own check, so it shows that the aged channel is accepted again.
        EXPECT_NO_THROW(verifiedChannel(readFile(tree / "updates/macos/latest.json"), state, devKey().publicKeyHex()))
            << c.name;
        EXPECT_EQ(verify().code, 0) << c.name;
    }
}

TEST_F(PublishTest, VerifyPushAndRefreshJudgeTheChannelsExpiry) {
    ASSERT_EQ(publish().code, 0);
    json expired = channel();
    expired["expires"] = "2020-01-01T00:00:00Z";
    writeFile(tree / "updates/macos/latest.json", signedText(expired));
    // Neither check nor push lets it pass; push refuses before it reaches any store.
    struct Case {
        const char* name;
        // Whole command lines and not only the tool's arguments, because push is started through
        // env, which sets the access variables for that one child process.
        std::vector<std::string> command;
    } cases[] = {
        {"verify", {BWD_PUBLISH, "verify", tree.string()}},
        {"push",
         {"env", "AWS_ACCESS_KEY_ID=unused", "AWS_SECRET_ACCESS_KEY=unused", BWD_PUBLISH, "push", tree.string(),
          "s3://bucket", "--endpoint", "https://127.0.0.1:9"}},
    };
    for (const auto& c : cases) {
        const auto stale = runProgram(c.command);
        EXPECT_EQ(stale.code, 1) << c.name << ": " << stale.output;
        // The status alone would not be enough: push could also end with 1 because nothing answers
        // at the local endpoint. The text shows that the expiry was what stopped it.
        EXPECT_NE(stale.output.find("out of date"), std::string::npos) << c.name << ": " << stale.output;
    }

    // Refresh signs only what verifies with its key, and needs a channel to begin with.
    ASSERT_EQ(publishTool({"keygen", (temp / "other").string()}).code, 0);
    const std::string before = readFile(tree / "updates/macos/latest.json");
    const auto otherKey = publishTool({"refresh", tree.string(), "--key", (temp / "other/release.key").string()});
    EXPECT_EQ(otherKey.code, 1);
    EXPECT_NE(otherKey.output.find("does not verify with this key"), std::string::npos) << otherKey.output;
    EXPECT_EQ(readFile(tree / "updates/macos/latest.json"), before);
    // The folder does not exist, but the arguments are well formed, so the status is 1 and not the
    // 2 of a usage error.
    EXPECT_EQ(publishTool({"refresh", (temp / "empty").string()}).code, 1);
}

TEST_F(PublishTest, OneFlippedByteAnywhereInThePublishedTreeFailsVerification) {
    ASSERT_EQ(publish().code, 0);
    const auto files = filesBelow(tree / "updates");
    // Guards the loop below, which would pass without testing anything if the tree were nearly
    // empty.
    ASSERT_GT(files.size(), 5u);
    for (const auto& rel : files) {
        const fs::path file = tree / "updates" / rel;
        const std::string original = readFile(file);
        if (original.empty()) continue;  // the publication lock holds no bytes
        // First, middle and last byte: 0, 50 and 99 for a file of 100 bytes. An empty file must be
        // skipped before this, since size() - 1 would wrap round to a huge index.
        for (std::size_t at : {std::size_t(0), original.size() / 2, original.size() - 1}) {
            // Starts from the original each time, so exactly one byte differs in each run. XOR
            // with 1 changes any byte value, where writing a fixed value might by chance write the
            // same one.
            std::string damaged = original;
            damaged[at] = static_cast<char>(damaged[at] ^ 1);
            writeFile(file, damaged);
            const auto result = verify();
            EXPECT_EQ(result.code, 1) << rel << " byte " << at;
        }
        // Restored before the next file, so that a failure there is owed to that file alone. The
        // last verify confirms that the tree is whole again.
        writeFile(file, original);
    }
    EXPECT_EQ(verify().code, 0);
}

TEST_F(PublishTest, VerifyFindsMissingPiecesAndUsesTheGivenPublicKey) {
    ASSERT_EQ(publish().code, 0);
    ASSERT_EQ(verify().code, 0);
    const auto wrongKey = publishTool({"verify", tree.string(), "--public-key", (temp / "nokey").string()});
    EXPECT_EQ(wrongKey.code, 1);

    const json current = channel();
    const auto entries = manifestEntries(
        envelope(readFile(tree / "updates/manifests" / std::string(current["manifest"])), devKey().publicKeyHex()));
    // Relies on the manifest's last entry being a file stored as its own bytes. For a folder, a
    // link or a compressed file there would be no blob of this name, and the rename below would
    // throw.
    const fs::path blob = tree / "updates/blobs" / entries.back().sha256;
    fs::rename(blob, temp / "blob");
    const auto missingBlob = verify();
    EXPECT_EQ(missingBlob.code, 1);
    EXPECT_NE(missingBlob.output.find("missing blob"), std::string::npos) << missingBlob.output;
    fs::rename(temp / "blob", blob);

    // Launchers read the manifest's compressed form first: missing, or holding other
    // bytes, it is named.
    const fs::path packed = tree / "updates/manifests" / (std::string(current["manifest"]) + ".zst");
    // Saved because each case destroys the compressed form; writing it back also recreates the
    // file after the case that removes it.
    const std::string packedBytes = readFile(packed);
    struct Case {
        const char* name;
        std::function<void()> change;
        const char* expected;
    } cases[] = {
        {"missing", [&] { fs::remove(packed); }, "compressed form is missing"},
        {"not zstd", [&] { writeFile(packed, "not zstd"); }, "compressed form does not hold the manifest"},
        {"another document", [&] { writeFile(packed, compressedManifest("{}")); },
         "compressed form does not hold the manifest"},
    };
    for (const auto& c : cases) {
        c.change();
        const auto result = verify();
        EXPECT_EQ(result.code, 1) << c.name;
        EXPECT_NE(result.output.find(c.expected), std::string::npos) << c.name << ": " << result.output;
        writeFile(packed, packedBytes);
    }
    ASSERT_EQ(verify().code, 0);

    // Comes last because the manifest is not put back. Its compressed form is still there, so that
    // form alone does not satisfy verify.
    fs::remove(tree / "updates/manifests" / std::string(current["manifest"]));
    const auto missingManifest = verify();
    EXPECT_EQ(missingManifest.code, 1);
    EXPECT_NE(missingManifest.output.find("missing manifest"), std::string::npos) << missingManifest.output;
}

TEST_F(PublishTest, KeygenWritesAPrivateSecretKeyWithoutShowingIt) {
    const fs::path dir = temp / "keys";
    const auto result = publishTool({"keygen", dir.string()});
    ASSERT_EQ(result.code, 0) << result.output;
    EXPECT_EQ(fs::status(dir / "release.key").permissions(), fs::perms(0600));
    const SecretKey key = SecretKey::read(dir / "release.key");
    EXPECT_EQ(readFile(dir / "release.pub"), key.publicKeyHex() + "\n");
    // Searching for the first 64 characters also catches output that shows only that part of the
    // key, which a search for a longer full text would miss.
    EXPECT_EQ(result.output.find(key.secretHex().substr(0, 64)), std::string::npos) << "secret key printed";

    // A second run in the same folder must fail and leave the key file as it was: replacing it
    // would lose the key that earlier releases were signed with.
    const auto again = publishTool({"keygen", dir.string()});
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(SecretKey::read(dir / "release.key").secretHex(), key.secretHex()) << "existing key replaced";

    // A tree published with the new key verifies against its public key only.
    ASSERT_EQ(publish({"--key", (dir / "release.key").string()}).code, 0);
    EXPECT_EQ(publishTool({"verify", tree.string(), "--public-key", (dir / "release.pub").string()}).code, 0);
    // Called without a public key, verify uses the development key, which did not sign this tree.
    EXPECT_EQ(verify().code, 1);
}

TEST_F(PublishTest, SealCommandSealsTheApp) {
    // Publishing seals the app as part of its work; here the command does it alone, with no tree
    // involved.
    const auto result = publishTool({"seal", app.string()});
    ASSERT_EQ(result.code, 0) << result.output;
    EXPECT_NO_THROW(verifySeal(app));
}

TEST_F(PublishTest, HelpDocumentsEveryCommandAndUsageErrorsExitWithTwo) {
    const auto help = publishTool({"--help"});
    EXPECT_EQ(help.code, 0);
    // Only these fragments are searched for, so the help may be laid out differently as long as
    // each command and option keeps this wording.
    for (const char* text : {"keygen DIR", "seal APP", "publish APP --to TREE", "verify TREE", "--key FILE",
                             "--minimum-os VERSION", "--public-key FILE", "refresh TREE", "--valid-days N"})
        EXPECT_NE(help.output.find(text), std::string::npos) << text;
    struct Case {
        const char* name;
        // Passed on as they stand; the first row is an empty list and runs the tool with no
        // arguments at all.
        std::vector<std::string> arguments;
    } cases[] = {{"no command", {}},
                 {"unknown command", {"launch"}},
                 {"publish without --to", {"publish", app.string()}},
                 {"unknown option", {"verify", tree.string(), "--fast"}},
                 {"option of another command", {"keygen", tree.string(), "--to", "x"}},
                 {"missing value", {"seal", app.string(), "--key"}},
                 {"extra argument", {"seal", app.string(), app.string()}},
                 {"no days", {"publish", app.string(), "--to", tree.string(), "--valid-days", "0"}},
                 {"beyond a year", {"publish", app.string(), "--to", tree.string(), "--valid-days", "367"}},
                 {"days in words", {"refresh", tree.string(), "--valid-days", "week"}},
                 {"days for verify", {"verify", tree.string(), "--valid-days", "7"}},
                 {"refresh of nothing", {"refresh"}},
                 {"refresh of a store", {"refresh", "s3://bucket/prefix"}}};
    // Only the status is checked. The day limits are tried just outside the accepted range, 0 and
    // 367.
    for (const auto& c : cases) EXPECT_EQ(publishTool(c.arguments).code, 2) << c.name;
}

TEST_F(PublishTest, TheSampleGameExitsWithItsChosenStatusAndLogsItsArguments) {
    // A second app is needed because the one from SetUp was built without a chosen status or a log
    // file.
    const fs::path other = temp / "other.app";
    makeSampleGame(other, {"--exit-status", "7", "--log", (temp / "game.log").string()});
    const auto result = runProgram({(other / "Contents/MacOS/BWDGame").string(), "--skip-update", "a b"});
    EXPECT_EQ(result.code, 7);
    // The log joins the arguments with spaces, so "a b", passed as one argument, cannot be told
    // from two. Comparing the whole file also shows that exactly one line was written.
    EXPECT_EQ(readFile(temp / "game.log"), "--skip-update a b\n");
}

}  // namespace
}  // namespace bwd::testing

namespace bwd::testing {
namespace {

// The key document through the publisher's commands: the development root of this
// checkout delegates and revokes, a root the build does not know cannot, and each
// command's misuse is refused before anything is written.
TEST_F(PublishTest, DelegateAndRevokeKeepTheKeyDocumentThatTheRootsSign) {
    const fs::path devRoot = fs::path(std::string(settings::devKeyDirectory)) / "root.key";
    const fs::path devRelease = fs::path(std::string(settings::devKeyDirectory)) / "release.pub";
    const fs::path keys = tree / "updates/keys.json";
    ASSERT_EQ(publish().code, 0);
    ASSERT_TRUE(fs::is_regular_file(keys)) << "a publication with the development key places its key document";
    // The reference for the refused commands below: each must leave the key document identical
    // byte for byte.
    const std::string placed = readFile(keys);

    ASSERT_EQ(publishTool({"root-keygen", (temp / "outsider").string()}).code, 0);
    EXPECT_EQ(fs::status(temp / "outsider/root.key").permissions(), fs::perms(0600));
    EXPECT_EQ(publishTool({"root-keygen", (temp / "outsider").string()}).code, 1) << "an existing root replaced";
    ASSERT_EQ(publishTool({"keygen", (temp / "next").string()}).code, 0);
    // Path of the public key file, which the commands take in place of the key itself.
    const std::string next = (temp / "next/release.pub").string();

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        // 2 where the arguments alone are wrong, 1 where the command is well formed but the key
        // document does not allow it. Since every row leaves that document unchanged, the rows do
        // not depend on their order.
        int code;
        const char* said;  // in the output
    } cases[] = {
        {"no root key", {"delegate", tree.string(), "--public-key", next}, 2, "--root-key"},
        {"no release key", {"delegate", tree.string(), "--root-key", devRoot.string()}, 2, "--public-key"},
        {"a validity on revoke",
         {"revoke", tree.string(), "--root-key", devRoot.string(), "--public-key", next, "--valid-days", "3"}, 2,
         "does not belong"},
        {"a root key on publish", {"publish", app.string(), "--to", tree.string(), "--root-key", devRoot.string()}, 2,
         "does not belong"},
        {"a root that did not sign the document",
         {"delegate", tree.string(), "--root-key", (temp / "outsider/root.key").string(), "--public-key", next}, 1,
         "refusing to replace it"},
        {"revoking a key never listed",
         {"revoke", tree.string(), "--root-key", devRoot.string(), "--public-key", next}, 1, "does not list"},
        {"a validity past ten years",
         {"delegate", tree.string(), "--root-key", devRoot.string(), "--public-key", next, "--valid-days", "3661"}, 2,
         "at most 3660"},
    };
    for (const auto& c : cases) {
        const auto result = publishTool(c.arguments);
        EXPECT_EQ(result.code, c.code) << c.name << ": " << result.output;
        EXPECT_NE(result.output.find(c.said), std::string::npos) << c.name << ": " << result.output;
        EXPECT_EQ(readFile(keys), placed) << c.name;
    }

    // The next key delegated: a release signed by it follows the development one.
    const auto delegated = publishTool(
        {"delegate", tree.string(), "--root-key", devRoot.string(), "--public-key", next, "--valid-days", "30"});
    ASSERT_EQ(delegated.code, 0) << delegated.output;
    // Two keys: the development key, listed since the publication, and the one just added.
    EXPECT_NE(delegated.output.find("lists 2 release keys"), std::string::npos) << delegated.output;
    // A different key may replace the channel here because the key document lists it. The same
    // step with an unlisted key is refused in the test of a channel signed with another key.
    const auto rotated = publish({"--key", (temp / "next/release.key").string()});
    ASSERT_EQ(rotated.code, 0) << rotated.output;
    EXPECT_EQ(publishTool({"verify", tree.string(), "--public-key", next}).code, 0);

    // The development key revoked: it can no longer replace the channel the next key
    // signed, and once the next key is revoked too, verify says launchers refuse it.
    ASSERT_EQ(publishTool({"revoke", tree.string(), "--root-key", devRoot.string(), "--public-key",
                           devRelease.string()})
                  .code,
              0);
    // Revoking the development key must not disturb the release already signed with the next key.
    EXPECT_EQ(publishTool({"verify", tree.string(), "--public-key", next}).code, 0);
    // Without a --key option this signs with the development key, which has just been revoked.
    const auto old = publish();
    EXPECT_EQ(old.code, 1) << "the revoked key replaced the channel of a key still listed: " << old.output;
    ASSERT_EQ(publishTool({"revoke", tree.string(), "--root-key", devRoot.string(), "--public-key", next}).code, 0);
    // The channel's signature still fits the public key given here. What fails is the key
    // document, which no longer lists that key.
    const auto refused = publishTool({"verify", tree.string(), "--public-key", next});
    EXPECT_EQ(refused.code, 1) << refused.output;
    // The public key file holds 64 hex characters and a newline; the cut drops the newline, which
    // would not follow the key in the message.
    EXPECT_NE(refused.output.find("does not list the release key " + readFile(temp / "next/release.pub").substr(0, 64)),
              std::string::npos)
        << refused.output;
}

}  // namespace
}  // namespace bwd::testing
