#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "release/keys.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace bwd::testing {

// The development key pair that this build's release verification key belongs to.
const SecretKey& devKey();

// A payload signed with the development key, as envelope text.
std::string signedText(const nlohmann::json& payload);

// A channel document and a manifest that every check accepts: a small app with a
// launcher, data files and a framework link, published as sequence 7.
nlohmann::json goodChannel();
nlohmann::json goodManifest();

// Expects `action` to throw a runtime error whose text is exactly `message`.
void expectMessage(const std::function<void()>& action, const std::string& message, const std::string& label = {});

// Runs bwd-publish with arguments.
ProgramResult publishTool(const std::vector<std::string>& arguments);
// Makes a sample game app at `app` with the sample maker's options.
void makeSampleGame(const std::filesystem::path& app, const std::vector<std::string>& options = {});

// Every test in its own folder with its own HOME and the running system's version
// restored afterwards.
class ReleaseTest : public ::testing::Test {
protected:
    void TearDown() override;

    TempDir temp;
    ScopedHome home{temp.path()};
};

}  // namespace bwd::testing
