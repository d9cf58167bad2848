#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "desktop.hpp"
#include "launcher_run.hpp"
#include "support/temp_dir.hpp"

namespace bwd::testing {


// One end-to-end case: its own HOME, its own X server, and the local update
// service's root channel, which it publishes to and empties again at the end (the
// build's service URL names that channel; ctest runs these cases one at a time).
class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The sample game app `name` under the case's folder, version `version`.
    std::filesystem::path makeRelease(const std::string& name, const std::string& version,
                                      const std::vector<std::string>& options = {});
    // Publishes an app to the service's root channel.
    void publish(const std::filesystem::path& app);
    // Installs a published app at `target` as the player would have it.
    void installCopy(const std::filesystem::path& app, const std::filesystem::path& target);

    // The environment every started program gets: this case's HOME and display.
    Environment environment() const;
    // Starts a program with that environment, its output going to out-<n>.txt.
    std::unique_ptr<Child> launch(const std::vector<std::string>& argv);
    std::filesystem::path lastOutput() const { return output_; }
    // The window that a started program opened.
    LauncherWindow window() { return LauncherWindow(display_, temp.path()); }

    // Opens the installed game's window, clicks "Update the Game" and accepts its
    // question (kept as the screenshot `questionShot` when one is named); the
    // updated game then starts and ends. Fatal failures: call it inside
    // ASSERT_NO_FATAL_FAILURE.
    void updateThroughWindow(const std::filesystem::path& installed, const std::string& questionShot = {});

    // The SHA-256 of every regular file below an app.
    static std::set<std::string> contents(const std::filesystem::path& app);
    // The user's download cache.
    std::filesystem::path cacheFolder() const;
    // The names in the user's download cache that are complete blobs.
    std::set<std::string> cachedBlobs() const;
    // The names of the files in the download cache that hold content (lock and
    // other names aside) and are not one of the files of `app` under a second name.
    std::set<std::string> cacheCopies(const std::filesystem::path& app) const;
    // The starts the sample games of this case recorded.
    std::vector<std::string> starts() const { return gameStarts(gameLog); }
    // Waits (a minute at most) until the sample games recorded `count` starts, for a
    // game started by a process that is not this test's child.
    bool awaitStarts(std::size_t count) const;

    TempDir temp;
    std::filesystem::path home;
    std::filesystem::path gameLog;
    std::filesystem::path games;
    VirtualDisplay display_;

private:
    std::filesystem::path output_;
    int launched_ = 0;
    bool published_ = false;
};

}  // namespace bwd::testing
