// The window in a process of its own: screenshots of every mode, the launcher's own
// app name, and a real X server (Xvfb) driven with xdotool clicks and typing.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/child.hpp"
#include "window_fixture.hpp"

namespace bwd::testing {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

// Runs a program with extra environment, its output going to a file.
int run(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& environment,
        const fs::path& output) {
    Child child([&] {
        for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return 98;
        dup2(fd, 1);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        return 97;
    });
    return child.exitCode();
}

bool waitForLine(const fs::path& file, const std::string& prefix, std::string& line, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        std::ifstream in(file);
        for (std::string l; std::getline(in, l);)
            if (l.rfind(prefix, 0) == 0) {
                line = l;
                return true;
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool onPath(const char* program) {
    return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// An X server of its own on a free display, for the life of the object.
class VirtualDisplay {
public:
    VirtualDisplay() {
        int fds[2];
        if (pipe(fds) != 0) return;
        server_ = std::make_unique<Child>([&] {
            ::close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            const int null = ::open("/dev/null", O_WRONLY);
            dup2(null, 2);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                   static_cast<char*>(nullptr));
            return 97;
        });
        ::close(fds[1]);
        char buffer[32] = {};
        std::size_t got = 0;
        for (ssize_t n; got < sizeof buffer - 1 && (n = ::read(fds[0], buffer + got, sizeof buffer - 1 - got)) > 0;) {
            got += static_cast<std::size_t>(n);
            if (buffer[got - 1] == '\n') break;
        }
        ::close(fds[0]);
        if (got > 0) display_ = ":" + std::string(buffer, got - (buffer[got - 1] == '\n' ? 1 : 0));
    }
    ~VirtualDisplay() {
        if (server_) server_->kill(SIGTERM);
    }
    const std::string& name() const { return display_; }

private:
    std::unique_ptr<Child> server_;
    std::string display_;
};

}  // namespace

TEST_F(WindowTest, ScreenshotsOfEveryModeAreWritten) {
    const fs::path folder = artifactDirectory() / "modes";
    ASSERT_EQ(run({BWD_UI_DRIVER, "screenshots", resourceDirectory().string(), folder.string()}, {}, temp / "out.txt"), 0)
        << readFile(temp / "out.txt");
    for (const char* mode : {"launcher-play", "launcher-update-badge", "launcher-play-anyway", "launcher-status",
                             "launcher-pressed", "progress-download", "progress-busy", "dialog-question",
                             "dialog-notice", "plain", "chooser-install", "chooser-locate", "browser",
                             "launcher-install", "launcher-install-unusable", "progress-install"}) {
        SDL_Surface* shot = SDL_LoadBMP((folder / (std::string(mode) + ".bmp")).c_str());
        ASSERT_NE(shot, nullptr) << mode;
        EXPECT_EQ(shot->w, 640) << mode;
        EXPECT_EQ(shot->h, 760) << mode;
        SDL_FreeSurface(shot);
    }
}

TEST_F(WindowTest, InstallingBesideALauncherOfTheGamesNameProposesTheOtherName) {
    struct Case {
        std::string launcherApp, destination;
    };
    const Case cases[] = {
        {"Brinewood Remastered.app", "Brinewood Remastered Game.app"},
        {"Brinewood Remastered Launcher.app", "Brinewood Remastered.app"},
    };
    for (const Case& c : cases) {
        const fs::path folder = temp / "Downloads";
        const fs::path program = folder / c.launcherApp / "Contents/MacOS/ui_driver";
        fs::create_directories(program.parent_path());
        fs::copy_file(BWD_UI_DRIVER, program, fs::copy_options::overwrite_existing);
        ASSERT_EQ(run({program.string(), "destination"}, {}, temp / "out.txt"), 0) << c.launcherApp;
        EXPECT_EQ(readFile(temp / "out.txt"), (folder / c.destination).string() + "\n") << c.launcherApp;
        fs::remove_all(folder);
    }
}

TEST_F(WindowTest, UnderXvfbClicksAndTypingReachMenuQuestionAndChooser) {
    if (!onPath("Xvfb") || !onPath("xdotool")) GTEST_SKIP() << "Xvfb and xdotool are needed";
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    const fs::path game = makeGame("Game.app", "{\"schema\": 1, \"revision\": \"" + std::string(40, 'b') +
                                                   "\", \"version\": \"1.2\"}");
    const fs::path output = temp / "driver.txt";
    // Under X11, SDL brings in the session bus and X libraries, whose caches live to
    // the end of the program; a leak-checking build would blame the driver for them.
    // The window's own code is leak-checked in process by the other tests.
    const std::vector<std::pair<std::string, std::string>> environment = {
        {"DISPLAY", display.name()}, {"SDL_VIDEODRIVER", "x11"}, {"SDL_RENDER_DRIVER", "software"},
        {"SDL_AUDIODRIVER", "dummy"}, {"ASAN_OPTIONS", "detect_leaks=0"}};
    Child driver([&] {
        for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        execl(BWD_UI_DRIVER, BWD_UI_DRIVER, "interactive", resourceDirectory().c_str(), static_cast<char*>(nullptr));
        return 97;
    });
    auto xdotool = [&](const std::string& arguments) {
        // Bounded, so that a window that never appears fails the test instead of hanging it.
        return std::system(("DISPLAY=" + display.name() + " timeout 20 xdotool " + arguments + " >" +
                            (temp / "xdotool.txt").string() + " 2>&1")
                               .c_str());
    };
    ASSERT_EQ(xdotool("search --sync --onlyvisible --name '^Brinewood Remastered$'"), 0);
    const std::string window = readFile(temp / "xdotool.txt").substr(0, readFile(temp / "xdotool.txt").find('\n'));
    auto shot = [&](const std::string& name) {
        fs::create_directories(artifactDirectory());
        std::system(("xwd -silent -root -display " + display.name() + " -out " +
                     (artifactDirectory() / ("xvfb-" + name + ".xwd")).string() + " 2>/dev/null")
                        .c_str());
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    shot("menu");

    // "Update the Game": pressed and released on the same button.
    ASSERT_EQ(xdotool("mousemove --window " + window + " 320 621 click 1"), 0);
    std::string line;
    ASSERT_TRUE(waitForLine(output, "menu ", line, std::chrono::seconds(20)));
    EXPECT_EQ(line, "menu 2");

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    shot("question");
    ASSERT_EQ(xdotool("mousemove --window " + window + " 175 452 click 1"), 0);
    ASSERT_TRUE(waitForLine(output, "ask ", line, std::chrono::seconds(20)));
    EXPECT_EQ(line, "ask true");

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(xdotool("mousemove --window " + window + " 200 265"), 0);
    ASSERT_EQ(xdotool("type --delay 15 '" + game.string() + "'"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    shot("chooser");
    ASSERT_EQ(xdotool("key Return"), 0);
    ASSERT_TRUE(waitForLine(output, "choose ", line, std::chrono::seconds(20)));
    EXPECT_EQ(line, "choose " + game.string());
    EXPECT_EQ(driver.exitCode(), 0);
}

}  // namespace bwd::testing
