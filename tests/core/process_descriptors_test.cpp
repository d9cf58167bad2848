// What a started program inherits: nothing but its standard streams, even while
// the launcher holds connections, a playing sound and files that some library
// opened without close-on-exec.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "core/process.hpp"
#include "platform/unique_fd.hpp"
#include "net/transfer.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"
#include "ui/sound.hpp"

namespace bwd {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpsServer;
using testing::awaitFile;
using testing::ScopedHome;
using testing::TempDir;

std::uintmax_t sizeOf(const fs::path& file) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    return error ? 0 : size;
}

class ProcessDescriptorsTest : public ::testing::Test {
protected:
    TempDir temp;
    ScopedHome home{temp / "home"};
};

TEST_F(ProcessDescriptorsTest, AStartedProgramHasOnlyItsStandardStreams) {
    // A download leaves libcurl's handle, its connection cache and its internal
    // descriptors open on this thread.
    HttpsServer server([](const HttpRequest&) { return HttpReply(200, "{\"revision\":1}"); });
    ASSERT_EQ(get(server.url() + "/doc", 10000, 65536, {}, false), "{\"revision\":1}");

    // A sound that is playing holds its file and the audio output open.
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIOFILE", (temp / "audio.raw").c_str(), 1);
    // The launcher's own sound: nearly three seconds, still playing when the
    // programs start.
    Sound sound(fs::path(BWD_TEST_RESOURCES) / "starting-bwc.wav");
    for (int i = 0; i < 1000 && sizeOf(temp / "audio.raw") == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(sizeOf(temp / "audio.raw"), 0u) << "the sound never started";

    // And a file opened the way a library may open one: without close-on-exec.
    const UniqueFd leaky(::open(temp.path().c_str(), O_RDONLY));
    ASSERT_TRUE(leaky);

    const fs::path program = temp / "App.app/Contents/MacOS/bwd-updater";
    fs::create_directories(program.parent_path());
    fs::copy_file(BWD_FD_REPORT, program);
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> start;
    };
    const Case cases[] = {
        {"waited for", [&](const fs::path& out) { EXPECT_EQ(process(program, {out.string()}, /*wait=*/true), 0); }},
        {"detached", [&](const fs::path& out) { EXPECT_EQ(process(program, {out.string()}, /*wait=*/false), 0); }},
        {"opened as an app", [&](const fs::path& out) { EXPECT_TRUE(launchApplication(temp / "App.app", {out.string()})); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path out = temp / ("fds-" + std::to_string(++n));
        c.start(out);
        EXPECT_EQ(awaitFile(out), "0\n1\n2\n") << c.name;
    }
    // Reap the detached program (it is this process's child).
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

}  // namespace
}  // namespace bwd
