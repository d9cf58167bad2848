// bwd-publish push against the real object store: what arrives, with which
// headers, what a second or interrupted push does, and where the keys never go.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "fs/hash.hpp"
#include "net/transfer.hpp"
#include "store_fixture.hpp"
#include "support/child.hpp"
#include "support/random_bytes.hpp"

namespace bwd::testing {
namespace {
namespace fs = std::filesystem;

// All fields start at -1, a count no summary line can hold, so a push that printed no such line
// fails the comparisons with 0 or 1 instead of passing as one that uploaded nothing.
struct Summary {
    int uploaded = -1;
    int files = -1;
    int present = -1;
    int resumedParts = -1;
};

// The figures of the summary line a push prints.
Summary summaryOf(const std::string& output) {
    // Four groups are captured and the text in parentheses is skipped. From "3 of 10 objects
    // uploaded (...), 7 already present, 0 parts resumed" come uploaded 3, files 10, present 7 and
    // resumedParts 0.
    const std::regex line(R"((\d+) of (\d+) objects uploaded \([^)]*\), (\d+) already present, (\d+) parts resumed)");
    std::smatch match;
    Summary summary;
    // The line is searched for anywhere in the output, because error output and other messages may
    // stand around it.
    if (!std::regex_search(output, match, line)) return summary;
    summary.uploaded = std::stoi(match[1]);
    summary.files = std::stoi(match[2]);
    summary.present = std::stoi(match[3]);
    summary.resumedParts = std::stoi(match[4]);
    return summary;
}

// Adds nothing to the fixture; it gives these tests their suite name. Each test gets its own
// fixture object, and with it a tree, a key prefix and environment keys of its own.
class PushTest : public StoreTest {};

TEST_F(PushTest, APushedTreeIsServedWithThePromisedHeadersAndVerifiesOverHttps) {
    publishApp("v1", {"--files", "3"});
    const fs::path app = temp / "v1" / "Brinewood Remastered.app";
    // The installer goes into the same tree before the push, so that one push carries the image,
    // its version path and the update files together.
    const auto installer = publishTool({"installer", app.string(), "--to", tree.string()});
    ASSERT_EQ(installer.code, 0) << installer.output;
    const auto pushed = push();
    ASSERT_EQ(pushed.code, 0) << pushed.output;

    // Both addresses lead to the same prefix, so one push has to satisfy a reader at either of
    // them.
    for (const std::string& url : {gatewayUrl, edgeUrl}) {
        const auto verified = publishTool({"verify", url, "--ca", ca});
        EXPECT_EQ(verified.code, 0) << url << ": " << verified.output;
    }

    const ReleaseManifest manifest = treeManifest();
    std::string blob;
    // Ends with the first blob of the last regular file. Which blob it is does not matter, as the
    // same headers are expected of each.
    for (const auto& entry : manifest.files)
        if (entry.type == EntryType::File) blob = blobsOf(entry).front().sha256;
    // One publish, one manifest, one installer image.
    const std::string manifestDigest = treeManifestDigest();
    // The iterator's first entry is used. Directory order is unspecified, so this names the right
    // image only while the folder holds exactly one.
    const std::string image = fs::directory_iterator(tree / "releases/images")->path().filename().string();
    // For paths that contain the digest of their content: other bytes would get another name, so a
    // cache may keep the answer for the full 31536000 seconds, which is 365 days, without asking
    // again.
    const std::string immutable = "public, max-age=31536000, immutable";
    struct Case {
        std::string relative;
        std::string contentType;
        std::string cacheControl;
    };
    // The first four paths are named after their content. The last two keep their name while a
    // later push changes what they hold, so caches may reuse them for 5 seconds and must then ask
    // again.
    const Case cases[] = {
        {"updates/blobs/" + blob, "application/octet-stream", immutable},
        {"updates/manifests/" + manifestDigest, "application/octet-stream", immutable},
        {"updates/manifests/" + manifestDigest + ".zst", "application/octet-stream", immutable},
        {"releases/images/" + image, "application/x-apple-diskimage", immutable},
        {"releases/versions/1.0/download.dmg", "application/x-apple-diskimage", "public, max-age=5, must-revalidate"},
        {"updates/macos/latest.json", "application/json", "public, max-age=5, must-revalidate"},
    };
    for (const auto& c : cases) {
        for (const std::string& base : {gatewayUrl, edgeUrl}) {
            // Read without any keys, as a launcher reads.
            HeadAnswer answer = head(base + "/" + c.relative);
            const std::string label = base + "/" + c.relative;
            EXPECT_EQ(answer.status, 200) << label;
            // Header names are looked up in lower case, as the fixture stores them. A header the
            // store did not send reads as an empty string and fails the comparison.
            EXPECT_EQ(answer.headers["content-type"], c.contentType) << label;
            EXPECT_EQ(answer.headers["cache-control"], c.cacheControl) << label;
            // Compared with the file in the tree, so an object that was cut short or stored in
            // another encoding would show.
            EXPECT_EQ(answer.headers["content-length"], std::to_string(fs::file_size(tree / c.relative))) << label;
        }
    }
}

TEST_F(PushTest, ASecondPushOfTheSameTreeUploadsNothing) {
    publishApp("v1", {"--files", "6"});
    const auto first = push();
    ASSERT_EQ(first.code, 0) << first.output;
    const Summary sent = summaryOf(first.output);
    // The prefix is new for this test, so nothing can be present yet and each object has to be
    // sent.
    EXPECT_EQ(sent.uploaded, sent.files) << first.output;
    // The tree holds a manifest and a channel besides the six data files. This check also catches
    // a missing summary, where the comparison above would pass as -1 equal to -1.
    EXPECT_GT(sent.files, 6) << first.output;

    // Known from the record the first push kept in the tree, then, without that
    // record (a push from another computer), from each object's recorded digest.
    for (const bool withRecord : {true, false}) {
        // The pass with the record has to come first, since removing it cannot be undone here.
        // Neither pass should upload anything, so the second one meets the same store as the
        // first.
        if (!withRecord) fs::remove_all(tree / ".pushed");
        const auto second = push();
        ASSERT_EQ(second.code, 0) << second.output;
        const Summary again = summaryOf(second.output);
        EXPECT_EQ(again.uploaded, 0) << withRecord << ": " << second.output;
        // All objects of the first push are counted as present, so none was silently left out of
        // the second push's figures.
        EXPECT_EQ(again.present, sent.files) << withRecord << ": " << second.output;
        // The byte figure stands in the parentheses that summaryOf skips, so it is checked in the
        // raw output.
        EXPECT_NE(second.output.find("(0 bytes,"), std::string::npos) << withRecord << ": " << second.output;
    }
}

TEST_F(PushTest, AnInterruptedPushLeavesTheOldChannelAndRunningItAgainCompletesIt) {
    publishApp("v1", {"--files", "3"});
    const auto first = push();
    ASSERT_EQ(first.code, 0) << first.output;
    // Taken before v2 is published: treeBlobs follows the tree's current channel, which afterwards
    // names the manifest of v2.
    const std::set<std::string> old = treeBlobs();

    // Many small new contents, sent one at a time: the push is stopped after the
    // first of them is in the store, long before it could reach the channel.
    publishApp("v2", {"--version", "2.0", "--seed", "second", "--files", "48", "--file-size", "1024"});
    // Contents that v1 shares with v2 are left out. Such a blob already answers 200, so waiting
    // for it would end before the second push had sent anything.
    std::set<std::string> fresh;
    for (const std::string& blob : treeBlobs())
        if (!old.count(blob)) fresh.insert(blob);
    // Nearly all of the 48 files have to be new contents, so that plenty of work is left when the
    // first blob arrives and the kill lands in the middle of the push.
    ASSERT_GT(fresh.size(), 40u);
    const std::string firstSent = *fresh.begin();  // blobs go up in the order of their names

    // With a single job the blobs go up one after another, which makes the first name in order
    // also the first to arrive.
    const auto arguments = pushArguments({"--jobs", "1"});
    const fs::path log = temp / "push.log";
    // The output goes to a file because the test has to go on polling while the child runs, and
    // the failure messages below quote that file.
    Child pushing(execWithOutputTo(arguments, log));
    // Asks the store itself rather than the push's output, so the loop ends only once the blob can
    // be read from outside.
    while (head(gatewayUrl + "/updates/blobs/" + firstSent).status != 200) {
        // With WNOHANG, waitpid returns 0 while the child still runs. If the push ended without
        // sending the blob, this assertion leaves the loop, which would otherwise wait forever.
        ASSERT_EQ(::waitpid(pushing.pid(), nullptr, WNOHANG), 0) << "the push ended early: " << readFile(log);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // SIGKILL cannot be caught, so the push gets no chance to tidy up or to finish what it was
    // sending.
    pushing.kill(SIGKILL);
    // A negative exit code names the signal that ended the child. A push that had finished before
    // the kill would give 0, and the checks below would then say nothing about an interruption.
    ASSERT_EQ(pushing.exitCode(), -SIGKILL) << readFile(log);

    // Publishing v1 gave the tree's channel sequence 1 and v2 gave it 2. Reading 1 here shows that
    // the channel was not replaced before the blobs it depends on were there.
    EXPECT_EQ(channelSequence(gatewayUrl), 1u);
    const auto stillOld = publishTool({"verify", gatewayUrl, "--ca", ca});
    EXPECT_EQ(stillOld.code, 0) << stillOld.output;
    // An exit code of 0 alone could also come from a complete v2, so the version is checked as
    // well.
    EXPECT_NE(stillOld.output.find("Verified version 1.0"), std::string::npos) << stillOld.output;

    const auto again = push();
    ASSERT_EQ(again.code, 0) << again.output;
    const Summary summary = summaryOf(again.output);
    EXPECT_GT(summary.present, 3) << "what the interrupted push sent stays: " << again.output;
    EXPECT_EQ(channelSequence(gatewayUrl), 2u);
    const auto complete = publishTool({"verify", gatewayUrl, "--ca", ca});
    EXPECT_EQ(complete.code, 0) << complete.output;
    EXPECT_NE(complete.output.find("Verified version 2.0"), std::string::npos) << complete.output;
}

TEST_F(PushTest, AnUnfinishedMultipartUploadIsTakenUpWhereItStopped) {
    // 5 << 20 is 5242880 bytes, the smallest size S3 accepts for a part that is not the last one.
    constexpr std::uint64_t part = 5 << 20;
    // The largest blob a release holds: a content just below the size from which
    // files travel in chunks, that does not compress.
    publishApp("big", {"--files", "1"}, [](const fs::path& app) {
        // (8 << 20) - 4096 is 8384512 bytes. Random bytes stay about that long when stored, which
        // gives one full part of 5242880 bytes and a second of about 3.1 million.
        writeFile(app / "Contents/Resources/big.bin", randomBytes((8 << 20) - 4096, 5));
    });
    // The tree also holds the small blobs of the sample app, so the largest one is looked for;
    // that is the content added above.
    std::string digest;
    std::uint64_t bytes = 0;
    for (const auto& entry : treeManifest().files) {
        for (const StoredBlob& blob : blobsOf(entry)) {
            if (entry.type == EntryType::File && blob.bytes > bytes) {
                digest = blob.sha256;
                bytes = blob.bytes;
            }
        }
    }
    // A blob that fits into one part would leave nothing to send after part 1, and the test could
    // not tell resuming from starting over.
    ASSERT_GT(bytes, part) << "a blob of two parts";
    const fs::path blob = tree / "updates/blobs" / digest;
    // Starts with the bucket's name because it is appended to the bare gateway address. After the
    // bucket it is the same object key the push uses for this blob; with any other key the push
    // would find no upload to resume.
    const std::string key = "tests/" + prefix + "/updates/blobs/" + digest;

    // An earlier push that got its first part into the store, made here with curl,
    // a client of the store's own: start the upload, send part 1.
    const auto s3 = [&](const std::vector<std::string>& arguments) { return storeRequest(arguments); };
    // S3 takes an object's type, cache rule and access from the request that starts the upload,
    // not from its parts. The headers sent here are therefore the ones the finished object
    // carries, and the cache rule is checked at the end.
    const auto started = s3({"-X", "POST", "-H", "Content-Type: application/octet-stream", "-H",
                             "Cache-Control: public, max-age=31536000, immutable", "-H", "x-amz-acl: public-read",
                             gateway + "/" + key + "?uploads="});
    std::smatch match;
    ASSERT_TRUE(std::regex_search(started.output, match, std::regex("<UploadId>([^<]+)</UploadId>"))) << started.output;
    // The store's name for this upload. Part 1 has to be sent under it to belong to the upload the
    // push will find.
    const std::string uploadId = match[1];
    const fs::path firstPart = temp / "part1";
    {
        // Cuts exactly the first 5242880 bytes off the stored blob, byte for byte what the push
        // would send as its own part 1.
        std::ifstream in(blob, std::ios::binary);
        std::string head(part, '\0');
        in.read(head.data(), static_cast<std::streamsize>(part));
        writeFile(firstPart, head);
    }
    // With the body discarded and only the status code written, the whole output of a successful
    // request is "200".
    const auto sent = s3({"-o", "/dev/null", "-w", "%{http_code}", "-T", firstPart.string(),
                          gateway + "/" + key + "?partNumber=1&uploadId=" + uploadId});
    ASSERT_EQ(sent.output, "200");

    // The same part size as the part already in the store. With another size the boundaries would
    // fall elsewhere and that part would not fit.
    const auto pushed = push({"--part-size", std::to_string(part)});
    ASSERT_EQ(pushed.code, 0) << pushed.output;
    // Exactly one part is taken over, so only part 2 had to travel.
    EXPECT_EQ(summaryOf(pushed.output).resumedParts, 1) << pushed.output;

    HeadAnswer answer = head(gatewayUrl + "/updates/blobs/" + digest);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers["content-length"], std::to_string(bytes));
    // S3 ends the ETag of a multipart object with a dash and the number of its parts. The ending
    // -2 shows that the object was joined from parts and not sent again in one piece.
    EXPECT_NE(answer.headers["etag"].find("-2\""), std::string::npos) << "two parts: " << answer.headers["etag"];
    EXPECT_EQ(answer.headers["cache-control"], "public, max-age=31536000, immutable");
    // Headers alone would not show parts joined in the wrong order or with wrong bytes, so the
    // whole object is read back and hashed.
    const std::string body = get(gatewayUrl + "/updates/blobs/" + digest, 60000, bytes, {}, false);
    EXPECT_EQ(sha256Hex(body), digest);
    // Lists the uploads still open under this test's prefix. One left over would mean that the
    // push completed an upload of its own beside the one started here.
    const auto left = s3({gateway + "/tests?prefix=" + prefix + "&uploads="});
    EXPECT_EQ(left.output.find("<Upload>"), std::string::npos) << left.output;
}

TEST_F(PushTest, TheKeysNeverReachTheCommandLineOrTheOutput) {
    publishApp("v1", {"--files", "2"});
    // Fills the store first, so that the run with the right keys below has nothing to send and
    // reports "0 of" its objects.
    const auto pushed = push();
    ASSERT_EQ(pushed.code, 0) << pushed.output;

    struct Case {
        std::string label;
        std::string accessKey;  // empty: unset
        std::string secretKey;
        std::string expected;
    };
    // The case without keys stands last because it unsets the variables, which the cases before it
    // set again for themselves.
    const Case cases[] = {
        {"the right keys", accessKey, secretKey, "0 of "},
        {"a wrong secret", accessKey, secretKey + "x", "SignatureDoesNotMatch"},
        {"no keys", "", "", "Set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY"},
    };
    for (const auto& c : cases) {
        // Changes the test's own environment, which runProgram's child inherits, so this has to
        // happen before the program starts.
        if (c.accessKey.empty()) {
            ::unsetenv("AWS_ACCESS_KEY_ID");
            ::unsetenv("AWS_SECRET_ACCESS_KEY");
        } else {
            ::setenv("AWS_ACCESS_KEY_ID", c.accessKey.c_str(), 1);
            ::setenv("AWS_SECRET_ACCESS_KEY", c.secretKey.c_str(), 1);
        }
        const auto arguments = pushArguments();
        // A program's arguments can be seen in the process list, so neither key may be part of
        // one.
        for (const auto& argument : arguments) {
            EXPECT_EQ(argument.find(accessKey), std::string::npos) << c.label;
            EXPECT_EQ(argument.find(secretKey), std::string::npos) << c.label;
        }
        const auto result = runProgram(arguments);
        EXPECT_NE(result.output.find(c.expected), std::string::npos) << c.label << ": " << result.output;
        EXPECT_EQ(result.output.find(accessKey), std::string::npos) << c.label << ": " << result.output;
        // Covers the wrong secret too: it is the right one with an x appended, so printing it
        // would also print secretKey.
        EXPECT_EQ(result.output.find(secretKey), std::string::npos) << c.label << ": " << result.output;
    }
    // There is no option to pass them.
    const auto option = publishTool({"push", tree.string(), target, "--endpoint", gateway, "--secret", "x"});
    // Exit code 2 means the command line itself was refused; a push or verify that fails at its
    // work gives 1 in these tests.
    EXPECT_EQ(option.code, 2) << option.output;
}

// The blobs of the tree's data files' contents, in name order.
std::vector<std::string> dataBlobs(const ReleaseManifest& manifest) {
    // The set sorts the digests and keeps one of each, so two files with equal contents count once
    // and any two results are different blobs.
    std::set<std::string> digests;
    for (const auto& entry : manifest.files)
        if (entry.type == EntryType::File && entry.path.find("Data/") != std::string::npos)
            digests.insert(blobsOf(entry).front().sha256);
    return {digests.begin(), digests.end()};
}

TEST_F(PushTest, VerifyListsEveryDamagedOrMissingBlobAndTheNextPushMendsThem) {
    publishApp("v1", {"--files", "3"});
    ASSERT_EQ(push().code, 0);
    const std::vector<std::string> blobs = dataBlobs(treeManifest());
    ASSERT_GE(blobs.size(), 2u);
    const std::string damagedBlob = blobs[0];
    const std::string missingBlob = blobs[1];
    // Other bytes of the same size under one content's name, without the digest a
    // push records; the other content gone.
    const fs::path other = temp / "other";
    // With the size unchanged, comparing lengths cannot reveal the damage; only hashing the
    // content can.
    writeFile(other, std::string(fs::file_size(tree / "updates/blobs" / damagedBlob), 'x'));
    const auto object = [&](const std::string& digest) { return gatewayUrl + "/updates/blobs/" + digest; };
    // The public-read header keeps the replaced object readable without keys, as a pushed one is.
    ASSERT_EQ(storeRequest({"-o", "/dev/null", "-w", "%{http_code}", "-H", "x-amz-acl: public-read", "-T",
                            other.string(), object(damagedBlob)})
                  .output,
              "200");
    // S3 answers a successful DELETE with 204, which carries no body.
    ASSERT_EQ(storeRequest({"-o", "/dev/null", "-w", "%{http_code}", "-X", "DELETE", object(missingBlob)}).output,
              "204");

    const auto damaged = publishTool({"verify", gatewayUrl, "--ca", ca});
    EXPECT_EQ(damaged.code, 1) << damaged.output;
    // Both problems and their total are expected from one run, so verify has to go on after the
    // first one it finds. The third text is made a std::string by hand because the elements of the
    // list must share one type.
    for (const std::string& problem : {"The blob does not match its name: " + object(damagedBlob),
                                       "The manifest names a missing blob: " + object(missingBlob),
                                       std::string("2 problems found; the tree does not verify.")})
        EXPECT_NE(damaged.output.find(problem), std::string::npos) << problem << "\n" << damaged.output;

    const auto mended = push();
    ASSERT_EQ(mended.code, 0) << mended.output;
    // The tree still holds the record of the first push, which lists both blobs as sent. Uploading
    // exactly these two shows that the push also looks at what the store really has.
    EXPECT_EQ(summaryOf(mended.output).uploaded, 2) << "the damaged and the missing content: " << mended.output;
    const auto verified = publishTool({"verify", gatewayUrl, "--ca", ca});
    EXPECT_EQ(verified.code, 0) << verified.output;
}

TEST_F(PushTest, VerifyNamesAChannelOrManifestThatIsNotADocumentWithoutTheReadersWords) {
    publishApp("v1", {"--files", "2"});
    ASSERT_EQ(push().code, 0);
    const std::string manifest = treeManifestDigest();
    struct Case {
        std::string relative;
        std::string expected;
    };
    // The manifest comes first because verify reaches it through the channel. Once the channel is
    // garbage no manifest can be found, and the damaged manifest may stay in place for the second
    // case.
    const Case cases[] = {
        {"updates/manifests/" + manifest, "The manifest at " + gatewayUrl + "/updates/manifests/" + manifest +
                                              " does not verify: Manifest checksum mismatch."},
        {"updates/macos/latest.json",
         "The channel at " + gatewayUrl +
             "/updates/macos/latest.json does not verify: it is not a document of the expected form."},
    };
    const fs::path garbage = temp / "garbage";
    // JSON that breaks off in the middle, so a reader fails on its form before it gets to any
    // signature.
    writeFile(garbage, "{\"payload\": [1, 2,");
    for (const auto& c : cases) {
        ASSERT_EQ(storeRequest({"-o", "/dev/null", "-w", "%{http_code}", "-H", "x-amz-acl: public-read", "-T",
                                garbage.string(), gatewayUrl + "/" + c.relative})
                      .output,
                  "200")
            << c.relative;
        const auto verified = publishTool({"verify", gatewayUrl, "--ca", ca});
        EXPECT_EQ(verified.code, 1) << c.relative << ": " << verified.output;
        EXPECT_NE(verified.output.find(c.expected), std::string::npos) << c.relative << ": " << verified.output;
        // Words typical of a JSON library's error messages; one of them in the output would mean
        // that the library's own text was passed on.
        for (const char* parserWord : {"parse", "syntax", "exception", "literal"})
            EXPECT_EQ(verified.output.find(parserWord), std::string::npos) << c.relative << ": " << verified.output;
    }
}

TEST_F(PushTest, ARebuiltInstallerIsANewObjectAndItsVersionPathFollows) {
    publishApp("v1", {"--files", "2"});
    const fs::path app = temp / "v1" / "Brinewood Remastered.app";
    std::vector<nlohmann::json> catalogs;
    // The first round builds the installer from the app as it is, the second after a file was
    // added. The version stays 1.0 in both, so the images differ while the version path is the
    // same.
    for (const std::string extra : {"", "rebuilt"}) {
        if (!extra.empty()) writeFile(app / "Contents/Resources/rebuild.txt", extra);
        const auto installer = publishTool({"installer", app.string(), "--to", tree.string()});
        ASSERT_EQ(installer.code, 0) << installer.output;
        // The image writer's banner goes to standard error, before the catalog.
        catalogs.push_back(nlohmann::json::parse(installer.output.substr(installer.output.find('{'))));
        const auto pushed = push();
        ASSERT_EQ(pushed.code, 0) << pushed.output;
    }
    std::set<std::string> digests;
    for (const auto& catalog : catalogs) {
        const auto& entry = catalog.at("platforms").at("macos");
        const std::string digest = entry.at("sha256");
        digests.insert(digest);
        const std::string path = "/releases/images/" + digest + ".dmg";
        EXPECT_NE(entry.at("archive_url").get<std::string>().find(path), std::string::npos) << entry.dump();
        // Read after both pushes, so the first image is fetched at a time when the second could
        // already have displaced it.
        const std::string image = get(gatewayUrl + path, 60000, entry.at("bytes"), {}, false);
        EXPECT_EQ(sha256Hex(image), digest) << "each build keeps its own object";
    }
    EXPECT_EQ(digests.size(), 2u) << "a rebuild is another image";
    // The last catalog describes the rebuild, which is the image the shared version path has to
    // serve now.
    const auto& latest = catalogs.back().at("platforms").at("macos");
    const std::string versionPath = get(gatewayUrl + "/releases/versions/1.0/download.dmg", 60000, latest.at("bytes"),
                                        {}, false);
    EXPECT_EQ(sha256Hex(versionPath), latest.at("sha256").get<std::string>());
}

TEST_F(PushTest, AnOlderTreeNeverReplacesTheStoresNewerChannel) {
    publishApp("v1", {"--files", "2"});
    const fs::path older = temp / "older";
    // Copied between the two publishes, so the copy keeps the channel with sequence 1 while the
    // tree itself moves on to 2.
    fs::copy(tree, older, fs::copy_options::recursive);
    publishApp("v2", {"--version", "2.0", "--seed", "second", "--files", "2"});
    const auto pushed = push();
    ASSERT_EQ(pushed.code, 0) << pushed.output;

    // The command is spelled out because push() sends the fixture's own tree, not the copy.
    const auto refused = runProgram({BWD_PUBLISH, "push", older.string(), target, "--endpoint", gateway, "--ca", ca});
    EXPECT_EQ(refused.code, 1) << refused.output;
    EXPECT_NE(refused.output.find("The store's channel is newer (sequence 2) than the tree's (sequence 1)"),
              std::string::npos)
        << refused.output;
    // Refusing with a message is not enough; the store must still hold the newer channel
    // afterwards.
    EXPECT_EQ(channelSequence(gatewayUrl), 2u);
}

}  // namespace
}  // namespace bwd::testing
