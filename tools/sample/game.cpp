// The sample game: a stand-in for the real game executable that records how it was
// started, so that tests and the demo can see what the launcher did. It reads its
// behaviour from Contents/Resources/game.json inside its own app:
//
//   {"exit_status": N, "sleep": SECONDS, "log": FILE, "wait_for": FILE}
//
// and appends one JSON line per start to "log": its arguments, working folder, HOME
// and the descriptors it found open. "wait_for" keeps it running until that file
// exists, so a test can act while the game runs without guessing how long it takes.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Lists the descriptors open at start, before this program opens any file of its
// own; the listing's own descriptor is left out.
std::vector<int> openDescriptors() {
    std::vector<int> found;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return found;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own) found.push_back(fd);
    }
    ::closedir(dir);
    return found;
}

json config(const fs::path& app) {
    std::ifstream in(app / "Contents/Resources/game.json");
    if (!in) return json::object();
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<int> descriptors = openDescriptors();
    std::error_code error;
    const fs::path app = fs::read_symlink("/proc/self/exe", error).parent_path().parent_path().parent_path();
    json settings = config(app);
    if (!settings.is_object()) settings = json::object();

    if (settings.contains("log")) {
        const char* home = std::getenv("HOME");
        json record{{"arguments", std::vector<std::string>(argv + 1, argv + argc)},
                    {"working_directory", fs::current_path(error).string()},
                    {"home", home ? home : ""},
                    {"descriptors", descriptors},
                    {"app", app.string()}};
        std::ofstream(settings["log"].get<std::string>(), std::ios::app) << record.dump() << '\n';
    }
    if (settings.contains("sleep"))
        std::this_thread::sleep_for(std::chrono::duration<double>(settings["sleep"].get<double>()));
    if (settings.contains("wait_for")) {
        const fs::path release = settings["wait_for"].get<std::string>();
        while (!fs::exists(release, error)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return settings.value("exit_status", 0);
}
