/*
 * Pins down how checkInstalledRelease turns the outcome of a fetch into a code: 0 for the
 * installed revision, 1 for a different one, 2 when nothing is published and 3 when the check
 * fails. The first test uses fetch functions that return or throw directly; the second goes
 * through the real checkChannel.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "engine/check_installed_release.hpp"
#include "net/transfer.hpp"
#include "release/channel.hpp"
#include "support/temp_dir.hpp"

namespace bwd::testing {
namespace {

const std::string installed(40, 'a');

TEST(CheckInstalledRelease, ClassifiesTheChannelsAnswer) {
    struct Case {
        std::string name;
        std::function<nlohmann::json()> fetch;
        int code;
    };
    // A revision of the wrong type counts as different, while a missing one counts as a failed
    // check. The lambdas that only throw need their return type spelled out, or it would be
    // deduced as void.
    const std::vector<Case> cases = {
        {"the same revision", [] { return nlohmann::json{{"revision", installed}}; }, 0},
        {"another revision", [] { return nlohmann::json{{"revision", std::string(40, 'b')}}; }, 1},
        {"a revision that is not a string", [] { return nlohmann::json{{"revision", 7}}; }, 1},
        {"nothing published", []() -> nlohmann::json { throw NoPublishedUpdate("No updates published yet."); }, 2},
        {"a failed check",
         []() -> nlohmann::json {
             throw std::runtime_error("The update server is unavailable. Your installed game is ready to play.");
         },
         3},
        {"a document without a revision", [] { return nlohmann::json::object(); }, 3},
        {"a JSON reader error", [] { return nlohmann::json::parse("{"); }, 3},
    };
    for (const Case& c : cases) EXPECT_EQ(checkInstalledRelease(installed, c.fetch), c.code) << c.name;
}

TEST(CheckInstalledRelease, AnUnreachableServiceIsAFailedCheck) {
    TempDir temp;
    ScopedHome home(temp / "home");
    // Relies on nothing listening on port 1 of the local machine.
    const auto fetch = [&] { return checkChannel("https://127.0.0.1:1", temp / "state", 2000, {}); };
    EXPECT_EQ(checkInstalledRelease(installed, fetch), 3);
}

}  // namespace
}  // namespace bwd::testing
