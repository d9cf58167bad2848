/*
 * Connects the tests to a running object store and drives the publishing tool and curl as child
 * processes. The constructor asks the objectstore script for addresses, certificate and keys, then
 * picks a random prefix on which the target and both public addresses are built. A test usually
 * calls publishApp to fill its local tree and push to send it, then reads the result back through
 * head, channelSequence or a signed storeRequest. The keys reach child programs through the
 * environment, which the destructor clears again. Setup steps that fail throw, while the run
 * helpers return the program's result for the test to judge.
 */
#include "store_fixture.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

#include "bwd/settings.hpp"
#include "core/locations.hpp"
#include "engine/verify_tree.hpp"
#include "release/channel.hpp"
#include "release/envelope.hpp"
#include "release/inventory.hpp"

namespace bwd::testing {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Trimmed because the script ends its answer with a newline, which would otherwise end up inside
// the addresses and paths built from it.
std::string objectstore(const std::string& command) {
    const auto result = runProgram({BWD_OBJECTSTORE, command});
    if (result.code != 0) throw std::runtime_error("scripts/objectstore " + command + ": " + result.output);
    return trimmed(result.output);
}

// "NAME=value" lines of the credentials file.
std::string credential(const std::string& text, const std::string& name) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // The search is tied to position 0, so the name matches only at the start of a line. What
        // follows the first equals sign is returned whole, even if it contains another one.
        if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
    }
    throw std::runtime_error("no " + name + " in the object store's credentials");
}

// libcurl calls this once for each header line. "Content-Type: text/plain\r\n" is stored as
// "content-type" with the value "text/plain"; the status line and the empty line at the end are
// passed over.
std::size_t keepHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto& answer = *static_cast<HeadAnswer*>(user);
    std::string line(data, size * count);
    const auto colon = line.find(':');
    if (colon != std::string::npos && line.rfind("HTTP/", 0) != 0) {
        std::string name = line.substr(0, colon);
        // HTTP header names ignore case, so they are stored in lower case for the lookups. The
        // parameter is an unsigned char because tolower is undefined for negative values.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        answer.headers[name] = value;
    }
    // Any other number would tell libcurl that the callback failed, and it would abort the
    // transfer.
    return size * count;
}

}  // namespace

HeadAnswer head(const std::string& url) {
    HeadAnswer answer;
    CURL* curl = curl_easy_init();
    if (!curl) throw std::runtime_error("curl_easy_init failed");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Turns the request into a HEAD, so even a large blob is checked without being downloaded.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_CAINFO, BWD_CA);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, keepHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
    const CURLcode result = curl_easy_perform(curl);
    // An answer such as 404 is not an error to libcurl here and comes back as the status, which
    // lets a test poll for an object that is not there yet. It has to be read before the handle is
    // freed.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_easy_cleanup(curl);
    if (result != CURLE_OK) throw std::runtime_error("HEAD " + url + ": " + curl_easy_strerror(result));
    return answer;
}

Client::Client(const fs::path& base)
    : root(base / "Brinewood Remastered.app"), state(base / "state"), cache(base / "cache") {
    // The folders for state and cache are made here, but not the app folder, which does not exist
    // until something puts an app there.
    fs::create_directories(state);
    fs::create_directories(cache);
}

HeadlessUpdate Client::update(const std::string& url) const { return updateHeadless(url, {root, state, cache}); }

void expectExactly(const fs::path& root, const ReleaseManifest& manifest) {
    // Checks what the manifest lists; the loop below then looks for entries it does not list. Only
    // both together show that the folder holds exactly the release.
    verifyTree(root, manifest.files);
    std::set<std::string> listed;
    for (const auto& entry : manifest.files) listed.insert(entry.path);
    for (const auto& entry : listTree(root)) {
        if (!listed.count(entry.path)) throw std::runtime_error(root.string() + " holds more: " + entry.path);
    }
}

StoreTest::StoreTest() {
    // Static, so libcurl's global setup runs once per process although a fixture is built for each
    // test.
    static const bool curlReady = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
    if (!curlReady) throw std::runtime_error("curl_global_init failed");
    // Asked first, so that a store that is not running is reported as such and not as a failed
    // request for an address.
    const auto status = runProgram({BWD_OBJECTSTORE, "status"});
    if (status.code != 0)
        throw std::runtime_error("The object store is not running (the ctest fixture objectstore_start starts it): " +
                                 status.output);
    gateway = objectstore("url");
    edge = objectstore("edge-url");
    ca = objectstore("ca");
    credentialsFile = objectstore("credentials");
    // Runs for each test, so the command has to succeed when the bucket already exists.
    const auto bucket = runProgram({BWD_OBJECTSTORE, "bucket", "tests"});
    if (bucket.code != 0) throw std::runtime_error("cannot make the bucket: " + bucket.output);
    const std::string keys = readFile(credentialsFile);
    accessKey = credential(keys, "AWS_ACCESS_KEY_ID");
    secretKey = credential(keys, "AWS_SECRET_ACCESS_KEY");
    std::random_device random;
    // Keeps each test to its own part of the shared bucket, so objects left by other tests or
    // earlier runs are not taken for its own.
    prefix = "p" + std::to_string(random()) + std::to_string(random());
    target = "s3://tests/" + prefix;
    gatewayUrl = gateway + "/tests/" + prefix;
    edgeUrl = edge + "/tests/" + prefix;
    // Children inherit the keys through the environment only.
    ::setenv("AWS_ACCESS_KEY_ID", accessKey.c_str(), 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", secretKey.c_str(), 1);
}

// Takes the keys out of the process's environment, so programs started after this test do not
// inherit them.
StoreTest::~StoreTest() {
    ::unsetenv("AWS_ACCESS_KEY_ID");
    ::unsetenv("AWS_SECRET_ACCESS_KEY");
}

ProgramResult StoreTest::publishTool(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{BWD_PUBLISH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runProgram(argv);
}

// Makes a sample app in a folder of its own under the given name and publishes it into the one
// shared tree. A second call with another name therefore adds a release with the next sequence to
// the same tree.
void StoreTest::publishApp(const std::string& name, const std::vector<std::string>& options,
                           const std::function<void(const fs::path&)>& addToApp) {
    const fs::path app = temp / name / "Brinewood Remastered.app";
    fs::create_directories(app.parent_path());
    std::vector<std::string> argv{BWD_SAMPLE_GAME, app.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    const auto made = runProgram(argv);
    if (made.code != 0) throw std::runtime_error("make-sample-game: " + made.output);
    // Runs between making and publishing the app, so the files it adds become part of the
    // manifest.
    if (addToApp) addToApp(app);
    const auto published = publishTool({"publish", app.string(), "--to", tree.string()});
    if (published.code != 0) throw std::runtime_error("publish: " + published.output);
}

std::set<std::string> StoreTest::treeBlobs() const {
    std::set<std::string> names;
    for (const auto& entry : treeManifest().files) {
        if (entry.type != EntryType::File) continue;
        for (const StoredBlob& blob : blobsOf(entry)) names.insert(blob.sha256);
    }
    return names;
}

std::vector<std::string> StoreTest::pushArguments(const std::vector<std::string>& extra) const {
    return pushArgumentsOf(tree, extra);
}

std::vector<std::string> StoreTest::pushArgumentsOf(const fs::path& from, const std::vector<std::string>& extra) const {
    std::vector<std::string> arguments{BWD_PUBLISH, "push", from.string(), target, "--endpoint", gateway, "--ca", ca};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

ProgramResult StoreTest::push(const std::vector<std::string>& extra) const { return runProgram(pushArguments(extra)); }

// Follows the same chain as a reader: the channel is verified with the release key, names the
// manifest by digest, and the manifest is then checked against that channel.
ReleaseManifest StoreTest::treeManifest() const {
    const std::string key(settings::releaseKey);
    const json channel = envelope(readFile(tree / "updates/macos/latest.json"), key);
    return verifiedReleaseManifest(readFile(tree / "updates/manifests" / channel.at("manifest").get<std::string>()),
                                   channel, key);
}

std::string StoreTest::treeManifestDigest() const {
    return envelope(readFile(tree / "updates/macos/latest.json"), settings::releaseKey)
        .at("manifest")
        .get<std::string>();
}

ProgramResult StoreTest::storeRequest(const std::vector<std::string>& arguments) const {
    const fs::path config = temp / "curl.conf";
    // Written at a test's first request and used again by later ones. The keys go into this file,
    // readable by its owner only, so that they do not appear among curl's arguments.
    if (!fs::exists(config)) {
        writeFile(config, "user = \"" + accessKey + ":" + secretKey + "\"\n");
        fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
    }
    // curl signs the request itself. UNSIGNED-PAYLOAD leaves the body out of the signature, so the
    // same arguments serve requests with and without an upload.
    std::vector<std::string>
        argv{"/usr/bin/curl",        "-sS", "--cacert",      ca,   "--aws-sigv4",
             "aws:amz:us-east-1:s3", "-K",  config.string(), "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runProgram(argv);
}

std::uint64_t StoreTest::channelSequence(const std::string& url) const {
    // A new, empty state folder for each call, so nothing remembered from an earlier check can
    // influence which channel is accepted.
    TempDir state;
    return checkChannel(url, state.path(), 30000, {}).at("sequence").get<std::uint64_t>();
}

}  // namespace bwd::testing
