/*
 * Runs verifyPlatform on app trees built in a temporary folder from newRelease() and sealed by
 * sealApp. An untouched tree must pass; the others are altered by a table of callbacks, and the
 * error text is compared. Changes left unsealed must give the signature message, while those
 * sealed again must give the missing launcher message.
 */
#include <gtest/gtest.h>

#include <bwd/settings.hpp>
#include <functional>

#include "engine/verify_platform.hpp"
#include "release/keys.hpp"
#include "release/seal.hpp"
#include "release_tree.hpp"
#include "scenario.hpp"
#include "support/errors.hpp"
#include "support/temp_dir.hpp"

namespace bwd::testing {
namespace {
namespace fs = std::filesystem;

// An app sealed with the development release key the build trusts.
void sealApp(const fs::path& app) {
    // The key is read from disk on each call, so release.key must be present in devKeyDirectory
    // when the tests run.
    writeSeal(app, SecretKey::read(fs::path(std::string(settings::devKeyDirectory)) / "release.key"));
}

TEST(VerifyPlatform, AcceptsASealedAppWithItsGameExecutable) {
    TempDir temp;
    buildTree(temp / "Game.app", newRelease());
    sealApp(temp / "Game.app");
    EXPECT_EQ(errorOf([&] { verifyPlatform(temp / "Game.app"); }), "no error");
}

TEST(VerifyPlatform, RefusesAnAppThatDiffersFromItsSealOrLacksItsGame) {
    // change receives an app that is already sealed; message is the full text expected from
    // errorOf.
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> change;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a file changed", [](const fs::path& app) { writeFile(app / "Contents/MacOS/BWDGame", "changed"); },
         "The updated Mac app signature is invalid."},
        {"a file added", [](const fs::path& app) { writeFile(app / "Contents/MacOS/extra", "x"); },
         "The updated Mac app signature is invalid."},
        {"a mode changed", [](const fs::path& app) { fs::permissions(app / "Contents/MacOS/BWDGame", fs::perms(0700)); },
         "The updated Mac app signature is invalid."},
        {"a link retargeted",
         [](const fs::path& app) {
             // create_symlink fails on an existing path, so the link goes first; remove deletes
             // the link itself, not its target.
             fs::remove(app / "Contents/Resources/Current");
             fs::create_symlink("locked", app / "Contents/Resources/Current");
         },
         "The updated Mac app signature is invalid."},
        {"the seal removed", [](const fs::path& app) { fs::remove(app / "Contents/_CodeSignature/seal"); },
         "The updated Mac app signature is invalid."},
        {"sealed without the game",
         [](const fs::path& app) {
             fs::remove(app / "Contents/MacOS/BWDGame");
             // Sealing again makes the seal match the tree without the game; otherwise the
             // signature message would come instead.
             sealApp(app);
         },
         "The updated launcher is missing."},
        {"sealed with the game as a folder",
         [](const fs::path& app) {
             fs::remove(app / "Contents/MacOS/BWDGame");
             // The path exists here, so a bare existence check would accept it.
             fs::create_directory(app / "Contents/MacOS/BWDGame");
             sealApp(app);
         },
         "The updated launcher is missing."},
    };
    for (const Case& c : cases) {
        // A new tree for each case keeps one case's change out of the next.
        TempDir temp;
        const fs::path app = temp / "Game.app";
        buildTree(app, newRelease());
        sealApp(app);
        c.change(app);
        EXPECT_EQ(errorOf([&] { verifyPlatform(app); }), c.message) << c.name;
    }
}

}  // namespace
}  // namespace bwd::testing
