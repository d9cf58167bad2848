/*
 * Builds the sample data and runs the helper programs that the release tests share. The JSON
 * builders return a fresh value on each call, so a test can change one field and pass the result
 * to signedText, which serialises it and signs it with the development key. The program helpers
 * start separate executables and wait for their result, and the fixture's teardown clears
 * overrides that would otherwise reach the next test.
 */
#include "release_fixture.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bwd/settings.hpp>
#include <stdexcept>

#include "platform/platform.hpp"
#include "release/envelope.hpp"
#include "release/freshness.hpp"

namespace bwd::testing {
namespace fs = std::filesystem;
using nlohmann::json;

// The key file is read on the first call only. If that read throws, the static stays uninitialised
// and the next call tries again.
const SecretKey& devKey() {
    static const SecretKey key = SecretKey::read(fs::path(settings::devKeyDirectory) / "release.key");
    return key;
}

std::string signedText(const json& payload) { return signEnvelope(payload.dump(), devKey()); }

json goodChannel() {
    return {{"schema", 1},
            {"protocol", 1},
            {"platform", "macos"},
            {"architecture", "arm64"},
            {"minimum_os", "11"},
            {"sequence", 7},
            {"revision", std::string(40, 'a')},
            {"manifest", std::string(64, 'b')},
            {"version", "1.2"},
            {"expires", "2030-01-01T00:00:00Z"}};
}

// Entries are listed with each folder ahead of its contents. The mode literals are octal, so 0755
// is stored in the JSON as the number 493.
json goodManifest() {
    json files = json::array();
    auto folder = [&](const std::string& path) {
        files.push_back({{"path", path}, {"type", "directory"}, {"mode", 0755}});
    };
    auto file = [&](const std::string& path, int mode, std::uint64_t bytes) {
        files.push_back({{"path", path}, {"type", "file"}, {"mode", mode}, {"sha256", std::string(64, 'c')},
                         {"bytes", bytes}});
    };
    folder("Contents");
    folder("Contents/MacOS");
    file("Contents/MacOS/BWDGame", 0755, 20);
    folder("Contents/Resources");
    file("Contents/Resources/release.json", 0644, 80);
    folder("Contents/Frameworks");
    folder("Contents/Frameworks/Engine.framework");
    folder("Contents/Frameworks/Engine.framework/Versions");
    folder("Contents/Frameworks/Engine.framework/Versions/A");
    file("Contents/Frameworks/Engine.framework/Versions/A/Engine", 0644, 4096);
    // The target is relative to the link's own folder, so Current leads to Versions/A.
    files.push_back({{"path", "Contents/Frameworks/Engine.framework/Versions/Current"},
                     {"type", "symlink"},
                     {"mode", 0777},
                     {"target", "A"}});
    files.push_back({{"path", "Contents/Frameworks/Lib"},
                     {"type", "symlink"},
                     {"mode", 0777},
                     {"target", "Versions/Current/Lib"}});
    // Starting from the channel keeps the shared fields, such as sequence and version, equal in
    // both documents. The digest and expiry belong to the channel alone.
    json manifest = goodChannel();
    manifest.erase("manifest");
    manifest.erase("expires");
    manifest["entrypoint"] = "Contents/MacOS/BWDGame";
    manifest["files"] = files;
    return manifest;
}

// The runtime_error handler must come before the std::exception one, which would otherwise catch
// it too. Another exception type fails even when its text matches.
void expectMessage(const std::function<void()>& action, const std::string& message, const std::string& label) {
    try {
        action();
        ADD_FAILURE() << label << ": no error, expected \"" << message << "\"";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(), message) << label;
    } catch (const std::exception& error) {
        ADD_FAILURE() << label << ": " << error.what() << ", expected \"" << message << "\"";
    }
}


// A non-zero exit code is returned, not thrown, so tests can check refusals; makeSampleGame throws
// instead.
ProgramResult publishTool(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{BWD_PUBLISH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runProgram(argv);
}

void makeSampleGame(const fs::path& app, const std::vector<std::string>& options) {
    std::vector<std::string> argv{BWD_SAMPLE_GAME, app.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    const auto result = runProgram(argv);
    if (result.code != 0) throw std::runtime_error("make-sample-game failed: " + result.output);
}

// A derived fixture that overrides this must call it, as RoundTripTest does.
void ReleaseTest::TearDown() {
    os::setOsVersionForTesting(std::nullopt);
    setUtcNowForTesting(std::nullopt);
}

}  // namespace bwd::testing
