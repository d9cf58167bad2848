// bwd-publish output served by the local update service over HTTPS, read back by
// the launcher's own channel and manifest checks.
#include <curl/curl.h>

#include <random>

#include "bwd/settings.hpp"
#include "engine/payloads.hpp"
#include "fs/hash.hpp"
#include "net/download.hpp"
#include "net/transfer.hpp"
#include "release/channel.hpp"
#include "release/manifest.hpp"
#include "release_fixture.hpp"

namespace bwd::testing {
namespace fs = std::filesystem;
using nlohmann::json;
namespace {

const std::string unavailable = "The update server is unavailable. Your installed game is ready to play.";

// A folder of its own inside the tree that the local service serves, with the
// service kept running (under this process's lease) while the object lives.
class ServedFolder {
public:
    ServedFolder() {
        const auto status = runProgram({BWD_SERVICE, "status"});
        std::vector<std::string> start{BWD_SERVICE, "start"};
        if (status.code == 0) start.push_back(servedRoot(status.output));
        const auto started = runProgram(start);
        if (started.code != 0) throw std::runtime_error("cannot start the update service: " + started.output);
        const fs::path root = servedRoot(runProgram({BWD_SERVICE, "status"}).output);
        std::random_device random;
        const std::string name = "release-test-" + std::to_string(random()) + std::to_string(random());
        path_ = root / name;
        url_ = std::string(settings::serviceUrl) + "/" + name;
        fs::create_directories(path_);
    }
    ~ServedFolder() {
        std::error_code ignored;  // a leftover folder must not hide the test's own result
        fs::remove_all(path_, ignored);
        runProgram({BWD_SERVICE, "stop"});
    }
    ServedFolder(const ServedFolder&) = delete;
    ServedFolder& operator=(const ServedFolder&) = delete;

    const fs::path& path() const { return path_; }
    const std::string& url() const { return url_; }

private:
    // "running <pid> <url> <tree>": the tree is the rest of the line.
    static fs::path servedRoot(std::string status) {
        while (!status.empty() && status.back() == '\n') status.pop_back();
        std::size_t at = 0;
        for (int field = 0; field < 3; ++field) {
            at = status.find(' ', at);
            if (at == std::string::npos) throw std::runtime_error("unexpected service status: " + status);
            ++at;
        }
        return status.substr(at);
    }

    fs::path path_;
    std::string url_;
};

class RoundTripTest : public ReleaseTest {
protected:
    void SetUp() override {
        ASSERT_EQ(curl_global_init(CURL_GLOBAL_ALL), CURLE_OK);
        makeSampleGame(app, {"--files", "4"});
    }
    void TearDown() override {
        ReleaseTest::TearDown();
        curl_global_cleanup();
    }

    void publish() {
        const auto result = publishTool({"publish", app.string(), "--to", served.path().string()});
        ASSERT_EQ(result.code, 0) << result.output;
    }
    json channel() { return checkChannel(served.url(), state, 30000, {}); }
    fs::path channelFile() const { return served.path() / "updates/macos/latest.json"; }

    ServedFolder served;
    fs::path app = temp / "Brinewood Remastered.app";
    fs::path state = temp / "state";
};

TEST_F(RoundTripTest, APublishedReleaseIsAcceptedOverHttps) {
    publish();
    const json current = channel();
    const ReleaseManifest manifest = fetchManifest(served.url(), current, {});
    const json identity = json::parse(readFile(app / "Contents/Resources/release.json"));
    EXPECT_EQ(manifest.header["revision"], identity["revision"]);
    EXPECT_EQ(manifest.header["sequence"], 1);

    // Every content the manifest names is served in the form it names, and comes down
    // as that content.
    for (const auto& entry : manifest.files) {
        if (entry.type != EntryType::File) continue;
        for (const PendingDownload& payload : payloadsOf(entry, temp / "cache")) {
            fs::create_directories(payload.path.parent_path());
            ASSERT_NO_THROW(download(served.url(), payload, {})) << entry.path;
            EXPECT_EQ(hashFile(payload.path), payload.digest) << entry.path;
        }
    }
}

TEST_F(RoundTripTest, AFlippedByteInTheServedChannelOrManifestIsRefused) {
    publish();
    const json current = channel();
    const std::string channelText = readFile(channelFile());
    for (std::size_t at = 0; at < channelText.size(); at += 11) {
        std::string damaged = channelText;
        damaged[at] = static_cast<char>(damaged[at] ^ 1);
        writeFile(channelFile(), damaged);
        EXPECT_ANY_THROW(channel()) << "channel byte " << at;
    }
    writeFile(channelFile(), channelText);

    // The launcher reads the compressed form, and the plain one only where a tree has
    // none: a changed byte in whichever it reads is refused.
    const fs::path manifestFile = served.path() / "updates/manifests" / std::string(current["manifest"]);
    const fs::path packedFile = fs::path(manifestFile.string() + ".zst");
    const std::string manifestText = readFile(manifestFile);
    const std::string packedText = readFile(packedFile);
    for (std::size_t at : {std::size_t(0), packedText.size() / 3, packedText.size() - 1}) {
        std::string damaged = packedText;
        damaged[at] = static_cast<char>(damaged[at] ^ 1);
        writeFile(packedFile, damaged);
        expectMessage([&] { fetchManifest(served.url(), current, {}); }, "Manifest checksum mismatch.",
                      "compressed manifest byte " + std::to_string(at));
    }
    fs::remove(packedFile);
    for (std::size_t at : {std::size_t(0), manifestText.size() / 3, manifestText.size() - 1}) {
        std::string damaged = manifestText;
        damaged[at] = static_cast<char>(damaged[at] ^ 1);
        writeFile(manifestFile, damaged);
        expectMessage([&] { fetchManifest(served.url(), current, {}); }, "Manifest checksum mismatch.",
                      "manifest byte " + std::to_string(at));
    }
    writeFile(manifestFile, manifestText);
    EXPECT_NO_THROW(fetchManifest(served.url(), channel(), {})) << "a tree without compressed manifests";
    writeFile(packedFile, packedText);
    EXPECT_NO_THROW(fetchManifest(served.url(), channel(), {}));
}

// The manifest travels compressed, and the plain one stays beside it for launchers
// that know only that one: with the plain one damaged the launcher still reads the
// compressed form, whose decoded bytes are what the channel names.
TEST_F(RoundTripTest, TheManifestTravelsCompressedBesideThePlainOne) {
    publish();
    const json current = channel();
    const fs::path manifestFile = served.path() / "updates/manifests" / std::string(current["manifest"]);
    const fs::path packedFile = fs::path(manifestFile.string() + ".zst");
    const std::string manifestText = readFile(manifestFile);
    ASSERT_TRUE(fs::exists(packedFile));
    EXPECT_LT(fs::file_size(packedFile), manifestText.size() / 2);
    EXPECT_EQ(decodedManifest(readFile(packedFile)), manifestText);

    writeFile(manifestFile, std::string(manifestText.size(), ' '));
    const ReleaseManifest manifest = fetchManifest(served.url(), current, {});
    EXPECT_EQ(manifest.header["sequence"], 1);
}

TEST_F(RoundTripTest, BodiesPastTheirLimitsAreRefused) {
    publish();
    // The envelope ignores members it does not know: pad the channel to the limit.
    json outer = json::parse(readFile(channelFile()));
    outer["padding"] = "";
    const std::size_t padding = maxChannelBytes - outer.dump().size();
    outer["padding"] = std::string(padding, 'x');
    writeFile(channelFile(), outer.dump());
    ASSERT_EQ(fs::file_size(channelFile()), maxChannelBytes);
    const json current = channel();

    outer["padding"] = std::string(padding + 1, 'x');
    writeFile(channelFile(), outer.dump());
    expectMessage([&] { channel(); }, unavailable, "channel one byte past the limit");

    // A manifest one byte past 64 MiB, named by its own digest in a signed channel.
    const std::string huge(maxManifestBytes + 1, ' ');
    const std::string digest = sha256Hex(huge);
    writeFile(served.path() / "updates/manifests" / digest, huge);
    json named = current;
    named["manifest"] = digest;
    expectMessage([&] { fetchManifest(served.url(), named, {}); }, unavailable, "manifest one byte past the limit");
}

TEST_F(RoundTripTest, AnOlderSequenceIsRejectedWithoutWritingAnything) {
    publish();
    publish();
    writeFile(state / "installed.json", R"({"revision":"x","sequence":3})");
    expectMessage([&] { channel(); }, "An older update channel was rejected.");
    EXPECT_EQ(readFile(state / "installed.json"), R"({"revision":"x","sequence":3})");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& item : fs::directory_iterator(state)) ++entries;
    EXPECT_EQ(entries, 1u);

    writeFile(state / "installed.json", R"({"revision":"x","sequence":2})");
    EXPECT_EQ(channel()["sequence"], 2);
}

TEST_F(RoundTripTest, AnUnpublishedChannelMeansNoPublishedUpdate) { EXPECT_THROW(channel(), NoPublishedUpdate); }

}  // namespace
}  // namespace bwd::testing
