// The window in a process of its own: screenshots of every mode, the launcher's own
// app name, and a real X server (Xvfb) driven with xdotool clicks and typing.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/child.hpp"
#include "support/virtual_display.hpp"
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

bool onPath(const char* program) {
    return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// The driver program showing its window on a virtual display, driven by xdotool.
// Every wait is for the driver's own output or for the window itself, each bounded
// only so that a broken window fails the test instead of hanging it.
class DriverOnDisplay {
public:
    DriverOnDisplay(const VirtualDisplay& display, const fs::path& folder, const std::vector<std::string>& arguments,
                    std::vector<std::pair<std::string, std::string>> environment = {})
        : display_(display.name()), output_(folder / "driver.txt"), xdotoolOutput_(folder / "xdotool.txt") {
        // Under X11, SDL brings in the session bus and X libraries, whose caches live to
        // the end of the program; a leak-checking build would blame the driver for them.
        // The window's own code is leak-checked in process by the other tests.
        environment.insert(environment.end(),
                           {{"DISPLAY", display_}, {"SDL_VIDEODRIVER", "x11"}, {"SDL_RENDER_DRIVER", "software"},
                            {"SDL_AUDIODRIVER", "dummy"}, {"ASAN_OPTIONS", "detect_leaks=0"}});
        driver_ = std::make_unique<Child>([&] {
            for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
            const int fd = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            std::vector<char*> args{const_cast<char*>(BWD_UI_DRIVER)};
            for (const std::string& a : arguments) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(BWD_UI_DRIVER, args.data());
            return 97;
        });
        // xdotool's search gives up with an X error when some window vanishes while it
        // looks through them (SDL makes and drops helper windows as it starts), so a
        // failed search is asked again.
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (window_.empty() && Clock::now() < end) {
            if (xdotool("search --sync --onlyvisible --name '^Brinewood Remastered$'") == 0)
                window_ = firstLine(xdotoolOutput_);
            if (window_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (window_.empty() || xdotool("getwindowgeometry --shell " + window_) != 0) return;
        std::ifstream in(xdotoolOutput_);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("WIDTH=", 0) == 0) size_.width = std::stoi(line.substr(6));
            if (line.rfind("HEIGHT=", 0) == 0) size_.height = std::stoi(line.substr(7));
        }
    }

    // Empty when the window never became visible.
    const std::string& window() const { return window_; }
    WindowSize size() const { return size_; }
    const std::string& display() const { return display_; }

    int xdotool(const std::string& arguments) const {
        return std::system(("DISPLAY=" + display_ + " timeout 20 xdotool " + arguments + " >" +
                            xdotoolOutput_.string() + " 2>&1")
                               .c_str());
    }

    // A real click (or several) at a point of the 640 x 760 canvas, placed in the
    // window the way SDL's logical size scales and centres the canvas.
    int click(int x, int y, int clicks = 1) const {
        const double wantAspect = 640.0 / 760.0;
        const double realAspect = static_cast<double>(size_.width) / size_.height;
        double scaleX = size_.width / 640.0, scaleY = size_.height / 760.0;
        double left = 0, top = 0;
        if (std::fabs(wantAspect - realAspect) >= 0.0001) {
            const double scale = wantAspect > realAspect ? scaleX : scaleY;
            scaleX = scaleY = scale;
            left = (size_.width - std::floor(640 * scale)) / 2;
            top = (size_.height - std::floor(760 * scale)) / 2;
        }
        const int windowX = static_cast<int>(std::lround(left + (x + 0.5) * scaleX));
        const int windowY = static_cast<int>(std::lround(top + (y + 0.5) * scaleY));
        return xdotool("mousemove --window " + window_ + " " + std::to_string(windowX) + " " +
                       std::to_string(windowY) + " click --repeat " + std::to_string(clicks) + " 1");
    }

    // The driver's next output line; empty when none came.
    std::string nextLine() {
        const auto end = Clock::now() + std::chrono::seconds(20);
        do {
            std::ifstream in(output_);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::size_t from = 0;
            for (int skipped = 0; skipped < linesRead_ && from != std::string::npos; ++skipped) {
                from = text.find('\n', from);
                if (from != std::string::npos) ++from;
            }
            const std::size_t newline = from == std::string::npos ? from : text.find('\n', from);
            if (newline != std::string::npos) {
                ++linesRead_;
                return text.substr(from, newline - from);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (Clock::now() < end);
        return {};
    }

    std::string output() const { return readFile(output_); }
    int exitCode() { return driver_->exitCode(); }

    // The whole screen as an X window dump, kept with the other artefacts.
    void shot(const std::string& name) const {
        fs::create_directories(artifactDirectory());
        std::system(("xwd -silent -root -display " + display_ + " -out " +
                     (artifactDirectory() / ("xvfb-" + name + ".xwd")).string() + " 2>/dev/null")
                        .c_str());
    }

private:
    static std::string firstLine(const fs::path& file) {
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);
        return line;
    }

    std::string display_;
    fs::path output_;
    fs::path xdotoolOutput_;
    std::unique_ptr<Child> driver_;
    std::string window_;
    WindowSize size_;
    int linesRead_ = 0;
};

}  // namespace

TEST_F(WindowTest, ScreenshotsOfEveryModeAreWritten) {
    const fs::path folder = artifactDirectory() / "modes";
    ASSERT_EQ(run({BWD_UI_DRIVER, "screenshots", resourceDirectory().string(), folder.string()}, {}, temp / "out.txt"), 0)
        << readFile(temp / "out.txt");
    for (const char* mode : {"launcher-play", "launcher-update-badge", "launcher-play-anyway", "launcher-status",
                             "launcher-read-only-update", "dialog-repair", "launcher-install-note",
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

TEST_F(WindowTest, ScreenshotsOfTheProgressDisplayAreWrittenInTheWindowAndOnASmallScreen) {
    const fs::path folder = temp / "modes";
    ASSERT_EQ(run({BWD_UI_DRIVER, "screenshots", resourceDirectory().string(), folder.string()}, {}, temp / "out.txt"), 0)
        << readFile(temp / "out.txt");
    const WindowSize small = windowSize(600);
    struct Case {
        std::string suffix;
        int width, height;
    } cases[] = {{"", 640, 760}, {"-1024x600", small.width, small.height}};
    for (const Case& c : cases) {
        for (const char* layout : {"progress-download", "progress-download-speed", "progress-busy-bar",
                                   "progress-countdown", "progress-busy"}) {
            const std::string name = layout + c.suffix;
            SDL_Surface* shot = SDL_LoadBMP((folder / (name + ".bmp")).c_str());
            ASSERT_NE(shot, nullptr) << name;
            EXPECT_EQ(shot->w, c.width) << name;
            EXPECT_EQ(shot->h, c.height) << name;
            SDL_FreeSurface(shot);
        }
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
    DriverOnDisplay driver(display, temp.path(), {"interactive", resourceDirectory().string()});
    ASSERT_FALSE(driver.window().empty()) << "the window never became visible";
    driver.shot("menu");

    // "Update the Game": pressed and released on the same button.
    ASSERT_EQ(driver.click(320, 621), 0);
    EXPECT_EQ(driver.nextLine(), "menu 2");

    driver.shot("question");
    ASSERT_EQ(driver.click(175, 452), 0);
    EXPECT_EQ(driver.nextLine(), "ask true");

    // The chooser starts text input before it reads any event, so typing may begin
    // as soon as the question has been answered.
    ASSERT_EQ(driver.xdotool("mousemove --window " + driver.window() + " 200 265"), 0);
    ASSERT_EQ(driver.xdotool("type --delay 15 '" + game.string() + "'"), 0);
    driver.shot("chooser");
    ASSERT_EQ(driver.xdotool("key Return"), 0);
    EXPECT_EQ(driver.nextLine(), "choose " + game.string()) << driver.output();
    EXPECT_EQ(driver.exitCode(), 0);
}

}  // namespace bwd::testing

namespace bwd {
// Names the screen in failure messages instead of its bytes.
void PrintTo(const WindowSize& size, std::ostream* out) { *out << size.width << "x" << size.height; }
}  // namespace bwd

namespace bwd::testing {

TEST_F(WindowTest, UnderXvfbADoubleClickOnUpdateStartsItWithoutCancellingIt) {
    if (!onPath("Xvfb") || !onPath("xdotool")) GTEST_SKIP() << "Xvfb and xdotool are needed";
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    // However slowly the two clicks reach the window, SDL counts them as one double click.
    DriverOnDisplay driver(display, temp.path(), {"progress", resourceDirectory().string()},
                           {{"SDL_MOUSE_DOUBLE_CLICK_TIME", "600000"}});
    ASSERT_FALSE(driver.window().empty()) << "the window never became visible";

    ASSERT_EQ(driver.click(320, 621, 2), 0);
    ASSERT_EQ(driver.nextLine(), "menu 2") << driver.output();
    ASSERT_EQ(driver.nextLine(), "double click survived") << driver.output();
    driver.shot("progress-after-double-click");

    // A click of its own (away from the double click, so SDL does not count it as a
    // third one) on the progress button cancels.
    ASSERT_EQ(driver.click(100, 621), 0);
    EXPECT_EQ(driver.nextLine(), "progress Update cancelled. Your current game is ready to play.") << driver.output();
    EXPECT_EQ(driver.exitCode(), 0);
}

// Every screen that leaves less than 776 pixels of usable height gets a smaller
// window, which SDL scales the canvas into.
class ScaledWindowTest : public WindowTest, public ::testing::WithParamInterface<WindowSize> {};

TEST_P(ScaledWindowTest, UnderXvfbClicksReachTheButtonsTheCloseButtonAndBrowserRows) {
    if (!onPath("Xvfb") || !onPath("xdotool")) GTEST_SKIP() << "Xvfb and xdotool are needed";
    const WindowSize screen = GetParam();
    VirtualDisplay display(screen.width, screen.height);
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    fs::create_directories(temp / "Browse/alpha");
    fs::create_directories(temp / "Browse/beta");
    DriverOnDisplay driver(display, temp.path(), {"clicks", resourceDirectory().string(), (temp / "Browse").string()});
    ASSERT_FALSE(driver.window().empty()) << "the window never became visible";
    const WindowSize expected = windowSize(screen.height);
    ASSERT_EQ(driver.size().width, expected.width);
    ASSERT_EQ(driver.size().height, expected.height);
    const std::string name = std::to_string(screen.width) + "x" + std::to_string(screen.height);
    driver.shot("menu-" + name);

    struct Step {
        const char* what;
        int x, y;
        const char* line;
    };
    const Step steps[] = {
        {"Play", 320, 555, "menu 1"},
        {"Update the Game", 320, 621, "menu 2"},
        {"Discord", 320, 671, "menu 3"},
        {"close button", 619, 20, "menu 0"},
    };
    for (const Step& step : steps) {
        ASSERT_EQ(driver.click(step.x, step.y), 0) << step.what;
        ASSERT_EQ(driver.nextLine(), step.line) << step.what << " at " << name << "\n" << driver.output();
    }

    // Row 1 opens "alpha"; row 0 of the opened folder then uses it.
    driver.shot("browser-" + name);
    ASSERT_EQ(driver.click(320, 166 + 34 + 16), 0);
    ASSERT_EQ(driver.click(320, 166 + 16), 0);
    EXPECT_EQ(driver.nextLine(), "browse " + (temp / "Browse/alpha").string()) << name << "\n" << driver.output();
    EXPECT_EQ(driver.exitCode(), 0);
}

INSTANTIATE_TEST_SUITE_P(Screens, ScaledWindowTest,
                         ::testing::Values(WindowSize{1280, 720}, WindowSize{1024, 600}, WindowSize{1366, 768}),
                         [](const ::testing::TestParamInfo<WindowSize>& info) {
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

}  // namespace bwd::testing
