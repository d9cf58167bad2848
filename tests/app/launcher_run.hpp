#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/app_paths.hpp"
#include "support/child.hpp"

namespace bwd::testing {

// The built apps and tools the app and end-to-end tests run.
std::filesystem::path launcherApp();
std::filesystem::path launcherProgram();
std::filesystem::path updaterProgram();
std::filesystem::path sampleGameProgram();
std::filesystem::path uiResources();
std::filesystem::path publishTool();

// The environment a started program gets on top of this process's: a value of
// nullopt removes the variable.
using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A HOME of the caller's own and a window without any display (no message box can
// wait for a click); chimes play into nothing at once, so a started game does not
// wait for its chime.
Environment headless(const std::filesystem::path& home);

// Starts a program with the environment, its standard output and error going to
// `output`; the Child's exit code is the program's.
std::unique_ptr<Child> start(const std::vector<std::string>& argv, const Environment& environment,
                             const std::filesystem::path& output);

// Runs a program to its end (as start) and returns its exit code.
int runToEnd(const std::vector<std::string>& argv, const Environment& environment,
             const std::filesystem::path& output);

// Makes a sample game app at app with the built sample game and updater inside,
// passing make-sample-game's options on; throws when it fails.
void makeGame(const std::filesystem::path& app, const std::vector<std::string>& options);

// The JSON lines the sample game appended to its log, one per start.
std::vector<std::string> gameStarts(const std::filesystem::path& log);

}  // namespace bwd::testing
