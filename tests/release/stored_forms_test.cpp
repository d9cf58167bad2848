// Releases published by bwd-publish with compressed contents and chunked large
// files, installed and updated through the launcher's own path (channel, manifest,
// plan, stage, switch) from an HTTPS server that counts what it sends.
#include <curl/curl.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "engine/activate.hpp"
#include "engine/plan.hpp"
#include "engine/stage.hpp"
#include "engine/verify_tree.hpp"
#include "fs/chunks.hpp"
#include "fs/hash.hpp"
#include "install/installation.hpp"
#include "net/download.hpp"
#include "release/channel.hpp"
#include "release/manifest.hpp"
#include "release_fixture.hpp"
#include "support/https_server.hpp"
#include "support/random_bytes.hpp"

namespace bwd::testing {
namespace fs = std::filesystem;
using nlohmann::json;
namespace {

// Builds about 1.9 MB of nearly identical lines, which compress very well. The text is the same on
// each call, so the copies within a release and across both releases share one content.
std::string storyText() {
    std::string lines;
    for (int i = 0; i < 40000; ++i) lines += "The brine wood whispers line " + std::to_string(i) + " of the tale.\n";
    return lines;
}

// Two paths name the same file when device and inode agree; the link count tells how many names
// that file has.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    nlink_t links = 0;
};
FileId idOf(const fs::path& path) {
    struct stat info {};
    // A failed lookup gives all zeros, so a missing file shows up as having no links. lstat
    // describes a symbolic link itself rather than its target.
    if (::lstat(path.c_str(), &info) != 0) return {};
    return {info.st_dev, info.st_ino, info.st_nlink};
}

// The result refers into the caller's vector, which must outlive it. A missing path throws and so
// fails the test instead of yielding an empty entry.
const ManifestEntry& entryAt(const std::vector<ManifestEntry>& files, const std::string& path) {
    for (const ManifestEntry& entry : files)
        if (entry.path == path) return entry;
    throw std::runtime_error("no entry " + path);
}

class StoredFormsTest : public ReleaseTest {
protected:
    void SetUp() override {
        ASSERT_EQ(curl_global_init(CURL_GLOBAL_ALL), CURLE_OK);
        fs::create_directories(state);
        fs::create_directories(cache);
        makeSampleGame(v1, {"--files", "4"});
        writeFile(v1 / resources / "story.txt", storyText());
        writeFile(v1 / resources / "copy-of-story.txt", storyText());
        writeFile(v1 / resources / "pack.bin", pack);
        publish(v1);
    }
    void TearDown() override {
        ReleaseTest::TearDown();
        curl_global_cleanup();
    }

    void publish(const fs::path& app) {
        const auto result = publishTool({"publish", app.string(), "--to", tree.string()});
        // A failed ASSERT leaves only this helper. During SetUp that still keeps the test body
        // from running, but a test that calls publish itself carries on after it.
        ASSERT_EQ(result.code, 0) << result.output;
    }

    // What the service sent since the last call: the blob names asked for, and bytes.
    struct Sent {
        std::vector<std::string> blobs;
        std::uint64_t bytes = 0;
    };
    Sent takeSent() {
        std::lock_guard lock(mutex);
        // exchange hands over the counts and leaves an empty record in one step under the lock, so
        // no reply is lost or counted twice between two calls. Tests also call this just to drop
        // what came before.
        return std::exchange(sent, {});
    }

    // Both requests go through the counting server, so it matters whether a test calls takeSent
    // before or after this.
    ReleaseManifest latest() {
        const json channel = checkChannel(server.url(), state, 30000, {});
        return fetchManifest(server.url(), channel, {});
    }
    // The engine receives its downloads as functions, one for a whole list and one for a single
    // blob. Both capture the fixture and must not outlive it.
    ObtainPending batch() {
        return [this](const std::vector<PendingDownload>& pending, const TextProgress& sink) {
            downloadBatch(server.url(), pending, sink);
        };
    }
    ObtainBlob single() {
        return [this](const PendingDownload& payload) { download(server.url(), payload, {}); };
    }

    const fs::path resources = "Contents/Resources";
    // 24 MiB of random bytes do not shrink under compression, so any saving on this file has to
    // come from its chunks.
    const std::string pack = randomBytes(24 << 20, 7);
    fs::path v1 = temp / "v1" / "Brinewood Remastered.app";
    fs::path tree = temp / "tree";
    fs::path root = temp / "games" / "Brinewood Remastered.app";
    fs::path state = temp / "games" / ".state";
    fs::path cache = temp / "Downloads";
    std::mutex mutex;
    Sent sent;
    // Declared last because its handler uses tree, mutex and sent: they exist before the server
    // does, and the server is destroyed before them.
    HttpsServer server{[this](const HttpRequest& request) {
        // The leading slash must go, since joining an absolute path would discard tree:
        // "/updates/x" has to become "updates/x".
        const fs::path file = tree / request.path.substr(1);
        std::error_code error;
        if (!fs::is_regular_file(file, error)) return HttpReply(404);
        HttpReply reply = fileReply(request, readFile(file));
        // Taken only after the file is read and the reply built, so the lock covers just the
        // counting. Only body bytes are counted, and a 404 leaves the counts alone.
        std::lock_guard lock(mutex);
        if (request.path.rfind("/updates/blobs/", 0) == 0) sent.blobs.push_back(file.filename().string());
        sent.bytes += reply.body.size();
        return reply;
    }};
};

TEST_F(StoredFormsTest, ACompressedAndChunkedReleaseInstallsWithFewerBytesThanItHolds) {
    const ReleaseManifest manifest = latest();
    EXPECT_EQ(manifest.header.at("schema"), 2);
    const ManifestEntry& story = entryAt(manifest.files, "Contents/Resources/story.txt");
    ASSERT_TRUE(story.zstd) << "text is stored compressed";
    EXPECT_LT(story.zstd->bytes, story.bytes / 4);
    const ManifestEntry& packEntry = entryAt(manifest.files, "Contents/Resources/pack.bin");
    EXPECT_GE(packEntry.chunks.size(), 8u) << "a large file is stored in chunks";
    EXPECT_FALSE(packEntry.zstd);
    // Drops the channel and manifest requests, so the figures below belong to the installation
    // alone.
    takeSent();

    installFromManifest(root, state, manifest, single(), {}, cache, false, batch());
    EXPECT_NO_THROW(verifyTree(root, manifest.files));
    EXPECT_EQ(readFile(root / resources / "pack.bin"), pack);
    const Sent install = takeSent();
    // The allowance beyond the pack is a quarter of the story, roughly 477 KB, for everything
    // else. One uncompressed copy of the story would already exceed it.
    EXPECT_LT(install.bytes, pack.size() + storyText().size() / 4) << "the story travelled compressed";
    EXPECT_EQ(std::count(install.blobs.begin(), install.blobs.end(), story.zstd->sha256), 1)
        << "two files with one content download it once";

    // Written once: the downloaded story is the cache's file, linked into the first
    // place that needs it; the other file with that content is a file of its own, so
    // a game that writes one never changes the other.
    const FileId story1 = idOf(root / resources / "story.txt");
    const FileId story2 = idOf(root / resources / "copy-of-story.txt");
    const FileId cached = idOf(cache / story.sha256);
    EXPECT_NE(story1.inode, story2.inode);
    // Comparing two truth values with "not equal" is an exclusive or: it fails if neither file is
    // the cache's and also if both are. Which one gets the link is left open.
    EXPECT_NE(story1.inode == cached.inode, story2.inode == cached.inode) << "exactly one is the cache's file";
    EXPECT_EQ(cached.links, 2u);
    // The shared file counts 2, its cache name and its place in the app, and the separate copy
    // counts 1.
    EXPECT_EQ(story1.links + story2.links, 3u);
    EXPECT_FALSE(fs::exists(cache / (story.sha256 + ".zst"))) << "the compressed form goes once decoded";
}

// With the cache removed after the first installation, the unchanged parts of pack.bin can come
// only from the installed copy.
TEST_F(StoredFormsTest, ASmallChangeInsideALargeFileDownloadsOnlyTheChunksAroundIt) {
    installFromManifest(root, state, latest(), single(), {}, cache, false, batch());
    // The installation as a player keeps it: the download cache is another folder.
    fs::remove_all(cache);

    const fs::path v2 = temp / "v2" / "Brinewood Remastered.app";
    makeSampleGame(v2, {"--files", "4", "--version", "2.0"});
    std::string changed = pack;
    const std::string patch = randomBytes(1 << 20, 8);
    // Overwrites the bytes from 10 MiB up to 11 MiB with the same amount, so the file keeps its
    // length and the data on both sides keeps its offsets.
    changed.replace(10 << 20, patch.size(), patch);
    writeFile(v2 / resources / "story.txt", storyText());
    writeFile(v2 / resources / "copy-of-story.txt", storyText());
    writeFile(v2 / resources / "pack.bin", changed);
    publish(v2);
    // Called before latest(), so unlike in the installation test the channel and manifest bytes
    // are part of the update's count.
    takeSent();

    const ReleaseManifest manifest = latest();
    const Plan changes = plan(root, manifest.files);
    // Computed before staging, while state and cache hold nothing from this update, so it can be
    // compared with the traffic afterwards.
    const std::uint64_t asked = downloadSize(manifest.files, changes, state, cache);
    EXPECT_LT(asked, std::uint64_t{6} << 20) << "the question counts only the chunks that changed";
    const fs::path staged = stage(root, manifest.files, changes, state, single(), {}, cache, batch());
    activate(root, staged, state, manifest.header, {});

    EXPECT_NO_THROW(verifyTree(root, manifest.files));
    EXPECT_EQ(readFile(root / resources / "pack.bin"), changed);
    const Sent update = takeSent();
    std::size_t chunks = 0;
    // Counts requests, not distinct chunks, so fetching one chunk twice raises the number and can
    // break the upper limit.
    for (const Chunk& chunk : entryAt(manifest.files, "Contents/Resources/pack.bin").chunks)
        chunks += std::count(update.blobs.begin(), update.blobs.end(), chunk.sha256);
    EXPECT_GE(chunks, 1u);
    EXPECT_LE(chunks, 4u) << "a 1 MiB change fetches the chunks around it, not the 24 MiB file";
    EXPECT_LT(update.bytes, std::uint64_t{6} << 20);
    // The 65536 spare bytes leave room for the channel and manifest, which were fetched after the
    // counts were reset.
    EXPECT_LE(update.bytes, asked + (64 << 10)) << "the question's size is what travels";
}

}  // namespace
}  // namespace bwd::testing
