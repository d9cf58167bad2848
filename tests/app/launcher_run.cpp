/*
 * Runs built programs as child processes for the tests and prepares the sample game they act on.
 * start sets up the child's environment and streams, runToEnd waits for its exit code, and
 * makeGame goes through both to run the sample-game maker. The program paths are macros that the
 * build must define.
 */
#include "launcher_run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "support/temp_dir.hpp"

namespace bwd::testing {
namespace fs = std::filesystem;

fs::path launcherApp() { return BWD_LAUNCHER_APP; }
fs::path launcherProgram() { return updater(launcherApp()); }
fs::path updaterProgram() { return BWD_UPDATER; }
fs::path sampleGameProgram() { return BWD_SAMPLE_GAME_PROGRAM; }
fs::path uiResources() { return BWD_UI_RESOURCES; }
fs::path publishTool() { return BWD_PUBLISH; }

std::unique_ptr<Child> start(const std::vector<std::string>& argv, const Environment& environment,
                             const fs::path& output) {
    // The body ends in execvp, so its changes to environment and streams belong to the child;
    // variables not listed are inherited.
    return std::make_unique<Child>([&] {
        for (const auto& [name, value] : environment) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        // Close-on-exec applies to fd alone: the copies dup2 makes on 1 and 2 stay open in the new
        // program.
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return 98;
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::dup2(null, 0);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        // Reached only when execvp fails.
        return 97;
    });
}

int runToEnd(const std::vector<std::string>& argv, const Environment& environment, const fs::path& output) {
    return start(argv, environment, output)->exitCode();
}

void makeGame(const fs::path& app, const std::vector<std::string>& options) {
    std::vector<std::string> argv{BWD_SAMPLE_GAME_MAKER, app.string(),
                                  "--game",             sampleGameProgram().string(),
                                  "--updater",          updaterProgram().string(),
                                  "--ui",               uiResources().string()};
    argv.insert(argv.end(), options.begin(), options.end());
    const fs::path output = app.parent_path() / ".make-sample-game.txt";
    // The child opens the output file before the maker runs, so its folder has to exist by then.
    fs::create_directories(app.parent_path());
    if (runToEnd(argv, {}, output) != 0) throw std::runtime_error("make-sample-game failed: " + readFile(output));
    fs::remove(output);
}

std::vector<std::string> gameStarts(const fs::path& log) {
    std::vector<std::string> lines;
    // A log that does not exist yields an empty list, which the tests read as no start.
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

Environment headless(const std::filesystem::path& home) {
    // HOME stays first: a handoff test replaces it through front().
    return {{"HOME", home.string()},
            {"DISPLAY", std::nullopt},
            {"SDL_VIDEODRIVER", "offscreen"},
            {"SDL_RENDER_DRIVER", "software"},
            {"SDL_AUDIODRIVER", "disk"},
            {"SDL_DISKAUDIOFILE", "/dev/null"},
            {"SDL_DISKAUDIODELAY", "0"}};
}

}  // namespace bwd::testing
