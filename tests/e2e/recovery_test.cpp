// The updater killed (SIGKILL) in the middle of an update: the next start recovers
// and the game is exactly the old release or exactly the new one. The kill is
// placed by strace at a chosen system call, so it lands at the same step on a busy
// machine as on an idle one.

#include <nlohmann/json.hpp>

#include "core/locations.hpp"
#include "e2e_fixture.hpp"
#include "support/strace.hpp"

namespace bwd::testing {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// strace arguments that kill the traced updater at the `when`-th of the calls on
// the given paths.
std::vector<std::string> killAt(const std::vector<fs::path>& paths, const std::string& calls, int when,
                                const std::vector<std::string>& command) {
    std::vector<std::string> options{"-o", "/dev/null"};
    for (const fs::path& path : paths) options.insert(options.end(), {"-P", path.string()});
    options.insert(options.end(),
                   {"-e", "trace=" + calls, "-e", "inject=" + calls + ":signal=KILL:when=" + std::to_string(when)});
    return traced(options, command);
}

}  // namespace

class KilledUpdate : public EndToEnd {
protected:
    void SetUp() override {
        EndToEnd::SetUp();
        first = makeRelease("release-1", "1.0", {"--files", "2", "--file-size", "1048576"});
        publish(first);
        installed = games / "Brinewood Remastered.app";
        installCopy(first, installed);
        second = makeRelease("release-2", "2.0", {"--files", "3", "--file-size", "1048576"});
        publish(second);
        state = stateDirectory(fs::canonical(installed));
    }

    // Starts an update under the given strace arguments and accepts it; returns
    // once the updater has ended.
    void updateUntilKilled(const std::vector<std::string>& argv) {
        auto session = launch(argv);
        auto shown = window();
        ASSERT_TRUE(shown.found()) << readFile(lastOutput());
        ASSERT_TRUE(shown.waitFor(Look::Question)) << readFile(lastOutput());
        shown.click(LauncherWindow::acceptX, LauncherWindow::acceptY);
        session->wait();
        EXPECT_TRUE(starts().empty()) << "the update must not have got as far as the game";
    }

    // The next start recovers whatever was interrupted and plays. It comes from the
    // launcher app: between the two renames the game app, with its own updater, is gone.
    void playAfterwards() {
        auto session = launch({launcherProgram().string(), "--root", installed.string(), "--play"});
        EXPECT_EQ(session->exitCode(), 3) << readFile(lastOutput());
        EXPECT_FALSE(fs::exists(state / "transaction.json"));
    }

    std::vector<std::string> update() const { return {updater(installed).string(), "--root", installed.string(), "--update"}; }

    fs::path first, second, installed, state;
};

// Killed at its first write of a download: the old game plays; the next update
// completes from what the first one left.
TEST_F(KilledUpdate, DuringTheDownloadTheOldGameStaysAndTheNextUpdateCompletes) {
    std::vector<fs::path> parts;
    const auto before = contents(first);
    const fs::path cache = home / "Library/Application Support/Brinewood Test Builds/Updater/Downloads";
    for (const std::string& digest : contents(second))
        if (!before.count(digest)) parts.push_back(cache / (digest + ".part"));
    updateUntilKilled(killAt(parts, "write", 1, update()));
    bool downloading = false;
    for (const fs::path& part : parts) downloading |= fs::exists(part);
    EXPECT_TRUE(downloading) << "the kill must land inside a download";
    EXPECT_EQ(contents(installed), contents(first));
    playAfterwards();
    EXPECT_EQ(contents(installed), contents(first));

    auto session = launch(update());
    {
        auto shown = window();
        ASSERT_TRUE(shown.found());
        ASSERT_TRUE(shown.waitFor(Look::Question));
        shown.click(LauncherWindow::acceptX, LauncherWindow::acceptY);
    }
    EXPECT_EQ(session->exitCode(), 3) << readFile(lastOutput());
    EXPECT_EQ(contents(installed), contents(second));
}

// Killed while "Finishing installation...": before the old tree moves, between the
// two renames (no game folder at all), and after the new tree is in place but
// before the journal is gone. Recovery gives the old, the old and the new release.
TEST_F(KilledUpdate, WhileFinishingTheNextStartRecoversOneWholeRelease) {
    struct Case {
        std::string name;
        std::vector<fs::path> paths;
        std::string calls;
        int when;
        bool updated;
    };
    const std::string renames = "rename,renameat,renameat2";
    const Case cases[] = {
        {"before the old tree moves", {installed}, renames, 1, false},
        {"between the two renames", {installed}, renames, 2, false},
        {"before the journal goes", {state / "transaction.json"}, "unlink,unlinkat", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        updateUntilKilled(killAt(c.paths, c.calls, c.when, update()));
        EXPECT_TRUE(fs::exists(state / "transaction.json")) << "the kill must land inside the switch";
        playAfterwards();
        EXPECT_EQ(contents(installed), contents(c.updated ? second : first));
        if (c.updated) break;
        fs::remove(gameLog);
    }
}

}  // namespace bwd::testing
