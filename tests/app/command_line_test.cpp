// The command line of bwd-updater as a player's system or another program uses it:
// exit codes and the sentences written to standard error, with the built program.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/locations.hpp"
#include "launcher_run.hpp"
#include "support/temp_dir.hpp"

namespace bwd::testing {
namespace fs = std::filesystem;
namespace {

struct Case {
    std::string name;
    // "{game}" stands for the sample game app, "{link}" for a link to it.
    std::vector<std::string> arguments;
    int code;
    std::string error;
};

std::vector<std::string> substituted(std::vector<std::string> arguments, const fs::path& game, const fs::path& link) {
    for (std::string& argument : arguments) {
        for (auto [key, value] : {std::pair{std::string("{game}"), game}, {std::string("{link}"), link}}) {
            const auto at = argument.find(key);
            if (at != std::string::npos) argument.replace(at, key.size(), value.string());
        }
    }
    return arguments;
}

TEST(CommandLine, ExitCodesAndMessagesFollowTheArguments) {
    TempDir temp;
    const fs::path game = temp / "games/Brinewood Remastered.app";
    const fs::path log = temp / "game.log";
    makeGame(game, {"--exit-status", "3", "--log", log.string()});
    const fs::path link = temp / "games/Link.app";
    fs::create_directory_symlink(game, link);
    fs::create_directories(temp / "empty");
    // A debug build's identity and no game executable: the identity is judged first.
    // An installed record whose backup is no single name inside the state folder.
    const fs::path restore = temp / "games/Restore.app";
    makeGame(restore, {"--log", log.string()});
    writeFile(installedRecordFile(stateDirectory(fs::canonical(restore))),
              R"({"backup":"a/b","revision":")" + std::string(40, 'b') + R"(","sequence":1})");
    const fs::path debug = temp / "games/Debug.app";
    writeFile(debug / releasePath,
              R"({"schema":1,"revision":")" + std::string(40, 'a') + R"(","engine_profile":"debug","version":"1.0"})");

    const Case cases[] = {
        {"unknown argument", {"--bogus"}, 1, "Unknown updater argument.\n"},
        {"smoke test among others", {"--smoke-test", "--auto"}, 1, "Unknown updater argument.\n"},
        {"root without value", {"--root"}, 1, "Missing argument.\n"},
        {"parent without value", {"--root", "{game}", "--parent"}, 1, "Missing argument.\n"},
        {"ready without value", {"--ready"}, 1, "Missing argument.\n"},
        // The conversion's own text goes to standard error only; the player reads a sentence.
        {"parent not a number", {"--parent", "soon", "--root", "{game}"}, 1,
         "stoul\nThe launcher could not go on (invalid value). Try again; if it keeps happening, please report it.\n"},
        {"activate only wins over everything", {"--bogus", "--activate-only", "--root"}, 0, ""},
        {"a value is taken whatever it looks like", {"--ready", "--bogus", "--activate-only"}, 0, ""},
        {"symbolic link root", {"--root", "{link}", "--play"}, 1,
         "Choose the real game installation, not a symbolic link.\n"},
        {"symbolic link root with a trailing slash", {"--root", "{link}/", "--play"}, 1,
         "Choose the real game installation, not a symbolic link.\n"},
        {"handoff of a folder that is no installation", {"--root", (temp / "empty").string(), "--handoff"}, 1,
         "Choose the installed game folder (or Mac app).\n"},
        {"session on a folder that is no installation", {"--root", (temp / "empty").string()}, 1,
         "Select a release installation of Brinewood.\n"},
        {"debug identity without a game executable", {"--root", debug.string()}, 1,
         "Select a release installation of Brinewood.\n"},
        {"rollback to a nested backup", {"--root", restore.string(), "--rollback-helper"}, 1,
         "The previous installation is unavailable.\n"},
        {"rollback without any update", {"--root", "{game}", "--rollback-helper"}, 1,
         "No previous update is available to restore.\n"},
    };
    const Environment environment = headless(temp / "home");
    const fs::path output = temp / "output.txt";
    for (const Case& c : cases) {
        std::vector<std::string> argv{updater(game).string()};
        for (const std::string& argument : substituted(c.arguments, game, link)) argv.push_back(argument);
        EXPECT_EQ(runToEnd(argv, environment, output), c.code) << c.name;
        EXPECT_EQ(readFile(output), c.error) << c.name;
    }
    EXPECT_TRUE(gameStarts(log).empty()) << "no case may start the game";
}

TEST(CommandLine, SmokeTestPaintsTheWindowAndTouchesNothing) {
    TempDir temp;
    const Environment environment = headless(temp / "home");
    EXPECT_EQ(runToEnd({launcherProgram().string(), "--smoke-test"}, environment, temp / "out.txt"), 0)
        << readFile(temp / "out.txt");
    EXPECT_FALSE(fs::exists(temp / "home"));
}

// Every spelling of the game reaches the same root: the game executable's own path,
// a path with "." and ".." steps and a trailing slash. The game then runs in its own
// folder, and the state folder is the one of the canonical root.
TEST(CommandLine, RootSpellingsAreNormalisedToTheGameApp) {
    TempDir temp;
    const fs::path game = temp / "games/Brinewood Remastered.app";
    const fs::path log = temp / "game.log";
    makeGame(game, {"--exit-status", "3", "--log", log.string()});
    const Environment environment = headless(temp / "home");
    const std::string spellings[] = {
        (game / "Contents/MacOS/BWDGame").string(),
        (temp / "games/./../games/Brinewood Remastered.app/").string(),
    };
    const fs::path canonical = fs::canonical(game);
    for (const std::string& spelling : spellings) {
        fs::remove(log);
        const fs::path output = temp / "output.txt";
        EXPECT_EQ(runToEnd({updater(game).string(), "--root", spelling, "--play"}, environment,
                           output),
                  3)
            << spelling << ": " << readFile(output);
        const auto starts = gameStarts(log);
        ASSERT_EQ(starts.size(), 1u) << spelling;
        const auto record = nlohmann::json::parse(starts[0]);
        EXPECT_EQ(record["arguments"], nlohmann::json::array({"--skip-update"})) << spelling;
        EXPECT_EQ(record["working_directory"], (canonical / "Contents/MacOS").string()) << spelling;
        EXPECT_TRUE(fs::is_directory(stateDirectory(canonical))) << spelling;
    }
}

}  // namespace
}  // namespace bwd::testing
