#include "desktop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace bwd::testing {
namespace fs = std::filesystem;

namespace {

struct Rgb {
    int r = -1, g = -1, b = -1;
    bool operator==(const Rgb&) const = default;
};

constexpr Rgb face{192, 192, 192};
constexpr Rgb panel{232, 232, 232};
constexpr Rgb light{255, 255, 255};

std::uint32_t bigEndian(const std::string& data, std::size_t at) {
    return (std::uint32_t(std::uint8_t(data[at])) << 24) | (std::uint32_t(std::uint8_t(data[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(data[at + 2])) << 8) | std::uint32_t(std::uint8_t(data[at + 3]));
}

// A window dump in X's own format (xwd): a header of 32-bit big-endian fields, the
// colour map, then the pixels. Only the 24/32-bit true-colour form Xvfb gives is read.
class WindowDump {
public:
    explicit WindowDump(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        data_.assign(std::istreambuf_iterator<char>(in), {});
        if (data_.size() < 100) return;
        const auto field = [&](int index) { return bigEndian(data_, std::size_t(index) * 4); };
        width_ = int(field(4));
        height_ = int(field(5));
        lsbFirst_ = field(7) == 0;
        bitsPerPixel_ = int(field(11));
        bytesPerLine_ = field(12);
        offset_ = field(0) + field(19) * 12;
    }

    Rgb at(int x, int y) const {
        if (bitsPerPixel_ != 32 || x < 0 || y < 0 || x >= width_ || y >= height_) return {};
        const std::size_t at = offset_ + std::size_t(y) * bytesPerLine_ + std::size_t(x) * 4;
        if (at + 4 > data_.size()) return {};
        std::uint32_t pixel = 0;
        for (int i = 0; i < 4; ++i) {
            const std::uint32_t byte = std::uint8_t(data_[at + i]);
            pixel |= lsbFirst_ ? byte << (8 * i) : byte << (8 * (3 - i));
        }
        return {int((pixel >> 16) & 0xff), int((pixel >> 8) & 0xff), int(pixel & 0xff)};
    }

private:
    std::string data_;
    int width_ = 0, height_ = 0, bitsPerPixel_ = 0;
    bool lsbFirst_ = true;
    std::size_t bytesPerLine_ = 0, offset_ = 0;
};

fs::path artefacts() { return fs::path(BWD_TEST_ARTIFACTS); }

}  // namespace

Environment displayEnvironment(const VirtualDisplay& display) {
    // Under X11, SDL brings in libraries whose caches live to the end of the program;
    // a leak-checking build would blame the launcher for them.
    return {{"DISPLAY", display.name()},
            {"SDL_VIDEODRIVER", "x11"},
            {"SDL_RENDER_DRIVER", "software"},
            // Chimes play into nothing at once: a started game waits for its chime.
            {"SDL_AUDIODRIVER", "disk"},
            {"SDL_DISKAUDIOFILE", "/dev/null"},
            {"SDL_DISKAUDIODELAY", "0"},
            {"ASAN_OPTIONS", "detect_leaks=0"}};
}

bool dismissMessageBox(const VirtualDisplay& display, const fs::path& scratch, const std::string& name) {
    const fs::path tree = scratch / "window-tree.txt";
    // The box names itself in UTF-8 only, which xdotool's search does not read; the
    // window tree shows it.
    std::string id;
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (id.empty() && std::chrono::steady_clock::now() < end) {
        std::system(("DISPLAY=" + display.name() + " timeout 60 xwininfo -root -tree >'" + tree.string() + "' 2>&1")
                        .c_str());
        std::istringstream lines(readFile(tree));
        for (std::string line; std::getline(lines, line);) {
            if (line.find("\"Brinewood updater\"") == std::string::npos) continue;
            std::istringstream words(line);
            words >> id;
        }
        if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (id.empty()) return false;
    fs::create_directories(artefacts());
    std::system(("xwd -silent -display " + display.name() + " -id " + id + " -out '" +
                 (artefacts() / (name + ".xwd")).string() + "' 2>/dev/null")
                    .c_str());
    return std::system(("DISPLAY=" + display.name() + " timeout 60 xdotool key --window " + id + " Return >/dev/null 2>&1")
                           .c_str()) == 0;
}

LauncherWindow::LauncherWindow(const VirtualDisplay& display, const fs::path& scratch)
    : display_(display.name()), scratch_(scratch) {
    // xdotool's search gives up with an X error when a window vanishes while it
    // looks (a helper's window closing as another opens): ask again.
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < end) {
        if (xdotool("search --sync --onlyvisible --name '^Brinewood Remastered$'") == 0) {
            // The output holds xdotool's complaints too; a window is a line of digits.
            std::istringstream found(readFile(scratch_ / "xdotool.txt"));
            for (std::string line; std::getline(found, line);)
                if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
                    id_ = line;
                    return;
                }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    id_.clear();
    noWindow();
}

LauncherWindow::LauncherWindow(const VirtualDisplay& display, const fs::path& scratch, Look wanted)
    : display_(display.name()), scratch_(scratch) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < end) {
        if (xdotool("search --onlyvisible --name '^Brinewood Remastered$'") == 0) {
            std::istringstream found(readFile(scratch_ / "xdotool.txt"));
            for (std::string line; std::getline(found, line);) {
                id_ = line;
                if (!id_.empty() && look() == wanted) return;
            }
        }
        id_.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    noWindow();
}

// What the screen showed instead, for the one who reads the failure.
void LauncherWindow::noWindow() {
    fs::create_directories(artefacts());
    std::system(("xwd -silent -root -display " + display_ + " -out '" + (artefacts() / "no-window.xwd").string() +
                 "' 2>/dev/null")
                    .c_str());
}

int LauncherWindow::xdotool(const std::string& arguments) {
    // Bounded, so that a window that never appears fails the test instead of hanging it.
    return std::system(("DISPLAY=" + display_ + " timeout 60 xdotool " + arguments + " >'" +
                        (scratch_ / "xdotool.txt").string() + "' 2>&1")
                           .c_str());
}

void LauncherWindow::click(int x, int y) {
    xdotool("mousemove --window " + id_ + " " + std::to_string(x) + " " + std::to_string(y) + " click 1");
}

bool LauncherWindow::showsUpdateBadge() {
    const std::string rows = band(617, 8);
    for (std::size_t at = 0; at + 2 < rows.size(); at += 3) {
        if (static_cast<unsigned char>(rows[at]) == 230 && static_cast<unsigned char>(rows[at + 1]) == 32 &&
            static_cast<unsigned char>(rows[at + 2]) == 32)
            return true;
    }
    return false;
}

void LauncherWindow::pressEscape() { xdotool("key --window " + id_ + " Escape"); }

Look LauncherWindow::look() {
    const fs::path dump = scratch_ / "window.xwd";
    fs::remove(dump);
    if (std::system(("xwd -silent -display " + display_ + " -id " + id_ + " -out '" + dump.string() + "' 2>/dev/null")
                        .c_str()) != 0)
        return Look::Gone;
    const WindowDump window(dump);
    // A dialog covers the artwork with its panel; the buttons tell a question from a notice.
    if (window.at(30, 76) == panel) {
        if (window.at(50, 445) == face && window.at(590, 445) == face) return Look::Question;
        if (window.at(50, 445) == panel && window.at(190, 440) == face) return Look::Notice;
        return Look::Other;
    }
    // The launcher looks: the second button's top edge lies lower under the tall play
    // label; a button showing progress is filled with the panel colour.
    if (window.at(20, 596) == light && window.at(20, 564) == face && window.at(20, 621) == face) return Look::Play;
    // The install look's first button is taller than a plain one, for the two lines of
    // its note; the second button's top edge lies between the play look's two.
    if (window.at(20, 578) == light && window.at(20, 596) == face && window.at(20, 539) == face) return Look::Install;
    return Look::Other;
}

bool LauncherWindow::waitFor(Look wanted) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < end) {
        if (look() == wanted) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // What the window showed instead, for the one who reads the failure.
    screenshot("unexpected-look");
    return false;
}

std::string LauncherWindow::band(int top, int height) {
    const fs::path dump = scratch_ / "band.xwd";
    fs::remove(dump);
    if (std::system(("xwd -silent -display " + display_ + " -id " + id_ + " -out '" + dump.string() + "' 2>/dev/null")
                        .c_str()) != 0)
        return {};
    const WindowDump window(dump);
    std::string pixels;
    for (int y = top; y < top + height; ++y) {
        for (int x = 0; x < 640; ++x) {
            const Rgb c = window.at(x, y);
            pixels += {char(c.r), char(c.g), char(c.b)};
        }
    }
    return pixels;
}

void LauncherWindow::screenshot(const std::string& name) {
    fs::create_directories(artefacts());
    std::system(("xwd -silent -display " + display_ + " -id " + id_ + " -out '" +
                 (artefacts() / (name + ".xwd")).string() + "' 2>/dev/null")
                    .c_str());
}

}  // namespace bwd::testing
