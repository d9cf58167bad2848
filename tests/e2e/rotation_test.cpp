// Release keys change without a new launcher: the development root of this
// checkout (the one root the launcher under test was built with) delegates a new
// release key, and a release signed by it is taken; once the root revokes the old
// key, a release that key signs is refused and the installed game stays as it was.

#include <bwd/settings.hpp>

#include "e2e_fixture.hpp"
#include "support/app_identity.hpp"

namespace bwd::testing {
namespace fs = std::filesystem;

namespace {

fs::path tree() { return fs::path(BWD_SERVICE_DIR) / "www"; }
fs::path devKeys() { return fs::path(std::string(settings::devKeyDirectory)); }

// The service's key document goes back to the development one (the next
// publication places it again), whatever the case did to it.
struct RestoreKeyDocument {
    ~RestoreKeyDocument() {
        std::error_code error;
        fs::remove(tree() / "updates/keys.json", error);
    }
};

}  // namespace

TEST_F(EndToEnd, AReleaseSignedByANewlyDelegatedKeyIsTakenAndARevokedKeyIsRefused) {
    const RestoreKeyDocument restore;
    std::error_code ignored;
    fs::remove(tree() / "updates/keys.json", ignored);
    const fs::path first = makeRelease("release-1", "1.0");
    publish(first);
    const fs::path installed = games / "Brinewood Remastered.app";
    installCopy(first, installed);

    const auto tool = [&](const std::vector<std::string>& arguments, const std::string& name) {
        std::vector<std::string> argv{publishTool().string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const fs::path output = temp / (name + ".txt");
        EXPECT_EQ(runToEnd(argv, {}, output), 0) << name << ": " << readFile(output);
    };
    const fs::path next = temp / "next-key";
    tool({"keygen", next.string()}, "keygen");
    tool({"delegate", tree().string(), "--root-key", (devKeys() / "root.key").string(), "--public-key",
          (next / "release.pub").string(), "--valid-days", "30"},
         "delegate");
    const fs::path second = makeRelease("release-2", "2.0", {"--files", "9"});
    tool({"publish", second.string(), "--to", tree().string(), "--key", (next / "release.key").string()}, "publish-2");
    ASSERT_NO_FATAL_FAILURE(updateThroughWindow(installed));
    EXPECT_EQ(revisionOf(installed), revisionOf(second)) << "the release signed by the delegated key was not taken";
    EXPECT_EQ(contents(installed), contents(second));

    // A release signed by the old key (as a thief holding it would sign one), and
    // then the old key revoked: the release is refused even though its signature is
    // good and its sequence the newest.
    const fs::path third = makeRelease("release-3", "3.0", {"--files", "4"});
    tool({"publish", third.string(), "--to", tree().string()}, "publish-3");
    tool({"revoke", tree().string(), "--root-key", (devKeys() / "root.key").string(), "--public-key",
          (devKeys() / "release.pub").string()},
         "revoke");
    {
        auto session = launch({updater(installed).string(), "--root", installed.string()});
        auto shown = window();
        ASSERT_TRUE(shown.found()) << readFile(lastOutput());
        ASSERT_TRUE(shown.waitFor(Look::Play)) << readFile(lastOutput());
        shown.click(LauncherWindow::updateX, LauncherWindow::updateY);
        // The refusal is a notice with its sentence; no question about a download.
        ASSERT_TRUE(shown.waitFor(Look::Notice)) << readFile(lastOutput());
        shown.screenshot("rotation-revoked-key-refused");
        shown.click(LauncherWindow::noticeX, LauncherWindow::noticeY);
        ASSERT_TRUE(shown.waitFor(Look::Play)) << readFile(lastOutput());
        shown.click(LauncherWindow::playX, LauncherWindow::playY);
        EXPECT_EQ(session->exitCode(), 3) << readFile(lastOutput());
    }
    EXPECT_EQ(revisionOf(installed), revisionOf(second)) << "a release signed by the revoked key was taken";
    EXPECT_EQ(contents(installed), contents(second));
}

}  // namespace bwd::testing
