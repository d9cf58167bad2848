/*
 * Checks how a folder is judged, each time by building it on disk and asking one question: is it a
 * downloaded launcher, an accepted installation, a release build, an installed game, or something
 * a helper may work on. The questions differ in strictness, above all about links, damaged files
 * and a lost executable, and the tables pin down those differences. The last tests cover reading
 * the release identity and remembering the chosen installation in launcher.json. Table tests
 * rebuild the Games folder with reset() before each case, while the home folder lies beside it and
 * stays.
 */
#include "core/installation.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/locations.hpp"
#include "support/temp_dir.hpp"

namespace bwd {
namespace {
namespace fs = std::filesystem;
using testing::readFile;
using testing::ScopedHome;
using testing::TempDir;
using testing::writeFile;

// These three are initialised in order, and goodIdentity is built from revision, so revision has
// to come first.
const std::string revision(40, 'a');
const std::string goodIdentity = R"({"schema":1,"revision":")" + revision + R"(","version":"1.0"})";
const std::string goodRecord = R"({"schema":1,"product":"bwd-remastered","platform":"macos"})";

class InstallationTest : public ::testing::Test {
protected:
    TempDir temp;
    ScopedHome home{temp / "home"};
    fs::path root = temp / "Games/Brinewood Remastered.app";

    // Gives the next case an empty Games folder. Files that a case puts directly under temp are
    // not cleared.
    void reset() {
        std::error_code ignored;
        fs::remove_all(temp / "Games", ignored);
        fs::create_directories(temp / "Games");
    }
};

TEST_F(InstallationTest, BootstrapRecordLiesInTheAppResources) {
    EXPECT_EQ(bootstrapMetadata("/Apps/L.app"), fs::path("/Apps/L.app/Contents/Resources/bootstrap.json"));
}

// The record must be a regular file holding a JSON object with schema 1 and the expected product
// and platform, and the app must have no release identity. Bad input of whatever sort has to give
// false rather than an exception.
TEST_F(InstallationTest, RecognisesADownloadedLauncherByItsBootstrapRecord) {
    const fs::path app = temp / "Games/Launcher.app";
    const fs::path record = bootstrapMetadata(app);
    struct Case {
        const char* name;
        std::function<void()> make;
        bool bootstrap;
    };
    // Extra members are allowed, and 1.0 equals 1 as a JSON number, while the text "1" does not.
    // The later cases vary the file system instead of the JSON.
    const Case cases[] = {
        {"valid record", [&] { writeFile(record, goodRecord); }, true},
        {"extra members", [&] { writeFile(record, R"({"schema":1,"product":"bwd-remastered","platform":"macos","x":[]})"); },
         true},
        {"schema as a floating-point 1.0",
         [&] { writeFile(record, R"({"schema":1.0,"product":"bwd-remastered","platform":"macos"})"); }, true},
        {"schema as text", [&] { writeFile(record, R"({"schema":"1","product":"bwd-remastered","platform":"macos"})"); },
         false},
        {"schema 2", [&] { writeFile(record, R"({"schema":2,"product":"bwd-remastered","platform":"macos"})"); }, false},
        {"other product", [&] { writeFile(record, R"({"schema":1,"product":"other","platform":"macos"})"); }, false},
        {"other platform", [&] { writeFile(record, R"({"schema":1,"product":"bwd-remastered","platform":"linux"})"); },
         false},
        {"member missing", [&] { writeFile(record, R"({"schema":1,"product":"bwd-remastered"})"); }, false},
        {"not an object", [&] { writeFile(record, R"([1,"bwd-remastered","macos"])"); }, false},
        {"damaged JSON", [&] { writeFile(record, R"({"schema":1,)"); }, false},
        {"no record", [&] { fs::create_directories(app / "Contents/Resources"); }, false},
        {"record is a folder", [&] { fs::create_directories(record); }, false},
        {"record is a link",
         [&] {
             // The target is a valid record, so the link alone is the reason for refusing it.
             writeFile(temp / "Games/record.json", goodRecord);
             fs::create_directories(record.parent_path());
             fs::create_symlink(temp / "Games/record.json", record);
         },
         false},
        {"app is a link",
         [&] {
             // The same for the app folder: what the link leads to would pass if asked directly.
             writeFile(bootstrapMetadata(temp / "Games/Real.app"), goodRecord);
             fs::create_directory_symlink(temp / "Games/Real.app", app);
         },
         false},
        {"app also has a release identity",
         [&] {
             // With a release identity beside the record the app is an installed game, even though
             // the record is valid.
             writeFile(record, goodRecord);
             writeFile(app / releasePath, goodIdentity);
         },
         false},
        {"app has a dangling link as release identity",
         [&] {
             // Writing the record first also creates the Resources folder that the link needs. The
             // link leads nowhere, so it counts as no release identity.
             writeFile(record, goodRecord);
             fs::create_symlink(temp / "nowhere", app / releasePath);
         },
         true},
        {"app has a looping link as release identity",
         [&] {
             // A link to itself cannot be resolved and makes the file system report an error. That
             // must read as "no identity" and not escape as an exception.
             writeFile(record, goodRecord);
             fs::create_symlink(app / releasePath, app / releasePath);
         },
         true},
        {"app has a link to a release identity",
         [&] {
             // Here the link does lead to an identity, so it counts like a file in place. The
             // target lies outside Games.
             writeFile(record, goodRecord);
             writeFile(temp / "identity", goodIdentity);
             fs::create_symlink(temp / "identity", app / releasePath);
         },
         false},
    };
    for (const Case& c : cases) {
        reset();
        c.make();
        EXPECT_EQ(isBootstrap(app), c.bootstrap) << c.name;
    }
}

TEST_F(InstallationTest, AcceptsAFolderWithARegularReleaseIdentityAndGameExecutable) {
    struct Case {
        const char* name;
        std::function<void()> make;
        bool accepted;
    };
    // The identity is just "{}" in these cases: acceptance asks whether the files are there and
    // does not read them.
    const Case cases[] = {
        {"complete", [&] { writeFile(root / releasePath, "{}"); writeFile(root / launcher, "game"); }, true},
        {"entries inside are links to regular files",
         [&] {
             // Links to regular files are fine inside the installation, unlike the launcher's
             // record and unlike a link in place of the root.
             writeFile(temp / "Games/identity", "{}");
             writeFile(temp / "Games/game", "game");
             fs::create_directories(root / "Contents/MacOS");
             fs::create_directories(root / "Contents/Resources");
             fs::create_symlink(temp / "Games/identity", root / releasePath);
             fs::create_symlink(temp / "Games/game", root / launcher);
         },
         true},
        {"no release identity", [&] { writeFile(root / launcher, "game"); }, false},
        {"no game executable", [&] { writeFile(root / releasePath, "{}"); }, false},
        {"game executable is a folder",
         [&] {
             // Something with the right name is not enough; a folder cannot be the executable.
             writeFile(root / releasePath, "{}");
             fs::create_directories(root / launcher);
         },
         false},
        {"root is a link to an installation",
         [&] {
             const fs::path real = temp / "Games/Real.app";
             writeFile(real / releasePath, "{}");
             writeFile(real / launcher, "game");
             fs::create_directory_symlink(real, root);
         },
         false},
        {"nothing there", [] {}, false},
    };
    for (const Case& c : cases) {
        reset();
        c.make();
        EXPECT_EQ(isAcceptedInstallation(root), c.accepted) << c.name;
    }
}

// Here the contents of the identity decide. A missing engine_profile passes, but one that is
// present must be the text "release", and the revision must have 40 characters with uppercase
// refused. The version is not needed, as the cases without one show.
TEST_F(InstallationTest, TellsAReleaseBuildByItsReleaseIdentity) {
    struct Case {
        const char* name;
        std::string identity;
        bool release;
    };
    const std::string rev = "\"revision\":\"" + revision + "\"";
    const Case cases[] = {
        {"release", goodIdentity, true},
        {"no engine profile", "{\"schema\":1," + rev + "}", true},
        {"release engine profile", "{\"schema\":1," + rev + ",\"engine_profile\":\"release\"}", true},
        {"schema 1.0", "{\"schema\":1.0," + rev + "}", true},
        {"debug engine profile", "{\"schema\":1," + rev + ",\"engine_profile\":\"debug\"}", false},
        {"engine profile not text", "{\"schema\":1," + rev + ",\"engine_profile\":1}", false},
        {"schema as text", "{\"schema\":\"1\"," + rev + "}", false},
        {"schema 2", "{\"schema\":2," + rev + "}", false},
        {"no schema", "{" + rev + "}", false},
        {"uppercase revision", R"({"schema":1,"revision":")" + std::string(40, 'A') + "\"}", false},
        {"39-character revision", R"({"schema":1,"revision":")" + std::string(39, 'a') + "\"}", false},
        {"revision not text", R"({"schema":1,"revision":1})", false},
        {"not an object", "[1]", false},
        {"damaged JSON", "{\"schema\":1,", false},
    };
    // The executable is present in each case, so the identity alone decides the result.
    for (const Case& c : cases) {
        reset();
        writeFile(root / releasePath, c.identity);
        writeFile(root / launcher, "game");
        EXPECT_EQ(isReleaseBuild(root), c.release) << c.name;
    }
    // The reverse check: a good identity does not make up for a missing executable.
    reset();
    writeFile(root / releasePath, goodIdentity);
    EXPECT_FALSE(isReleaseBuild(root)) << "a release identity without a game executable";
}

// An installed game is known by its release identity and its installed record as
// well as by its executable: one that lost its executable is still the game.
TEST_F(InstallationTest, KnowsAnInstalledGameByItsRecordAsWellAsItsExecutable) {
    // Both records carry a sequence and differ in the revision alone, which is what ties a record
    // to the identity in the app.
    const std::string sameRecord = R"({"sequence":3,"revision":")" + revision + "\"}";
    const std::string otherRecord = R"({"sequence":3,"revision":")" + std::string(40, 'b') + "\"}";
    struct Case {
        const char* name;
        bool identity;
        bool executable;
        std::string record;  // empty: none
        bool installed;
    };
    // The identity is required in any case. Beyond it, either the executable or a record with the
    // same revision will do; a record with 'b' revisions or broken JSON proves nothing.
    const Case cases[] = {
        {"identity and executable", true, true, "", true},
        {"executable missing, no record", true, false, "", false},
        {"executable missing, record of this release", true, false, sameRecord, true},
        {"executable missing, record of another release", true, false, otherRecord, false},
        {"executable missing, damaged record", true, false, "{", false},
        {"no release identity", false, true, sameRecord, false},
    };
    for (const Case& c : cases) {
        reset();
        // Clears the installed record as well, or one left by an earlier case could vouch for a
        // game without an executable.
        fs::remove_all(stateDirectory(root));
        if (c.identity) writeFile(root / releasePath, goodIdentity);
        if (c.executable) writeFile(root / launcher, "game");
        fs::create_directories(root);
        if (!c.record.empty()) writeFile(installedRecordFile(stateDirectory(root)), c.record);
        EXPECT_EQ(isInstalledGame(root), c.installed) << c.name;
    }
    reset();
    // The target has both identity and executable, so it would pass by its own path; only the link
    // at root makes the answer false.
    writeFile(temp / "Elsewhere.app" / releasePath, goodIdentity);
    writeFile(temp / "Elsewhere.app" / launcher, "game");
    fs::create_directory_symlink(temp / "Elsewhere.app", root);
    EXPECT_FALSE(isInstalledGame(root)) << "a link to a game";
}

// The loosest of the questions, as a helper must be able to work on a damaged game. An identity of
// any shape will do, and so will a valid bootstrap record or a leftover transaction.
TEST_F(InstallationTest, TellsWhichFoldersAHelperMayWorkOn) {
    struct Case {
        const char* name;
        std::function<void()> make;
        bool updatable;
    };
    const Case cases[] = {
        {"release identity", [&] { writeFile(root / releasePath, "damaged"); }, true},
        {"release identity is a folder", [&] { fs::create_directories(root / releasePath); }, true},
        {"release identity is a dangling link",
         [&] {
             // Counts as an identity here, while isBootstrap treats the same link as absent: this
             // question looks at the entry itself, not at where it leads.
             fs::create_directories(root / "Contents/Resources");
             fs::create_symlink(temp / "nowhere", root / releasePath);
         },
         true},
        {"bootstrap app", [&] { writeFile(bootstrapMetadata(root), goodRecord); }, true},
        {"interrupted update", [&] { writeFile(stateDirectory(root) / "transaction.json", "{}"); }, true},
        {"other folder", [&] { writeFile(root / "Contents/Info.plist", ""); }, false},
        {"foreign bootstrap record",
         [&] { writeFile(bootstrapMetadata(root), R"({"schema":1,"product":"x","platform":"macos"})"); }, false},
        {"nothing there", [] {}, false},
    };
    for (const Case& c : cases) {
        reset();
        c.make();
        EXPECT_EQ(isUpdatable(root), c.updatable) << c.name;
    }
}

TEST_F(InstallationTest, ReadsTheRevisionAndVersionOfAnInstallation) {
    writeFile(root / releasePath, goodIdentity);
    const ReleaseIdentity identity = readReleaseIdentity(root);
    EXPECT_EQ(identity.revision, revision);
    EXPECT_EQ(identity.version, "1.0");

    // Reading needs the version, although isReleaseBuild accepts an identity without one. The
    // library's own exception comes through, so callers must be ready for it.
    writeFile(root / releasePath, R"({"schema":1,"revision":")" + revision + "\"}");
    EXPECT_THROW(readReleaseIdentity(root), nlohmann::json::exception) << "a missing version";
}

TEST_F(InstallationTest, RemembersAnInstallationCompactly) {
    rememberInstallation(root);
    // The whole file is compared, so added spaces, a final line break or another member would fail
    // the test.
    EXPECT_EQ(readFile(homeDirectory() / "launcher.json"), R"({"installation":")" + root.string() + "\"}");
}

// JSON holds text: a folder whose name is no valid UTF-8 is refused with a sentence,
// and the remembered installation stays as it was.
TEST_F(InstallationTest, RefusesToRememberAFolderWhoseNameIsNotUtf8) {
    rememberInstallation(root);
    const std::string before = readFile(homeDirectory() / "launcher.json");
    try {
        // The byte e9 opens a three-byte sequence in UTF-8, but a full stop follows where a
        // continuation byte belongs, so the name is not valid text.
        rememberInstallation(temp / "Games/Caf\xe9.app");
        ADD_FAILURE() << "remembered";
    } catch (const std::runtime_error& error) {
        // nlohmann's exceptions do not derive from std::runtime_error, so an untranslated library
        // error would pass this handler and fail the test.
        EXPECT_STREQ(error.what(), "The installation folder's name cannot be used. Choose another installation folder.");
    }
    // The refusal must come before the settings file is opened for writing, or the earlier choice
    // would be lost.
    EXPECT_EQ(readFile(homeDirectory() / "launcher.json"), before);
}

// Whatever is wrong with the settings, the answer is "nothing remembered", without an exception
// and without repairing or deleting the file.
TEST_F(InstallationTest, TreatsUnusableLauncherSettingsAsAbsentAndLeavesThemAlone) {
    const fs::path settings = homeDirectory() / "launcher.json";
    struct Case {
        const char* name;
        std::optional<std::string> text;  // none: no settings file
        bool remembered;
        bool throughLink = false;  // the settings file is a link to a file holding the text
    };
    // dump() adds the quotes and escapes the path, so the cases insert it without quotes of their
    // own.
    const std::string quoted = nlohmann::json(root.string()).dump();
    // A path must be absolute and lead to an installation: the Games folder exists but has no
    // release identity. The last case holds valid text and fails just because the settings file is
    // a link.
    const Case cases[] = {
        {"valid", R"({"installation":)" + quoted + "}", true},
        {"extra members", R"({"other":1,"installation":)" + quoted + "}", true},
        {"no settings", std::nullopt, false},
        {"damaged", R"({"installation":)", false},
        {"member missing", R"({"other":1})", false},
        {"member not text", R"({"installation":5})", false},
        {"not an object", "[]", false},
        {"relative path", R"({"installation":"Games/Brinewood Remastered.app"})", false},
        {"not an installation", R"({"installation":)" + nlohmann::json((temp / "Games").string()).dump() + "}",
         false},
        {"a link to valid settings", R"({"installation":)" + quoted + "}", false, true},
    };
    // Written once, since this loop does not call reset(); without a complete installation at root
    // the valid cases would be refused too.
    writeFile(root / releasePath, goodIdentity);
    writeFile(root / launcher, "game");
    for (const Case& c : cases) {
        std::error_code ignored;
        // Removes the settings of the case before; a link would go without its target.
        fs::remove(settings, ignored);
        if (c.text && c.throughLink) {
            writeFile(temp / "elsewhere.json", *c.text);
            fs::create_symlink(temp / "elsewhere.json", settings);
        } else if (c.text) {
            writeFile(settings, *c.text);
        }
        const auto remembered = rememberedInstallation();
        EXPECT_EQ(remembered.has_value(), c.remembered) << c.name;
        // Guards the dereference, so a case that wrongly finds nothing is reported above and the
        // loop goes on.
        if (remembered) {
            EXPECT_EQ(*remembered, root) << c.name;
        }
        if (c.text) {
            // Reading through the link also shows that the file behind it kept its text.
            EXPECT_EQ(readFile(settings), *c.text) << c.name << ": the settings were changed";
        } else {
            // Asking must not create a settings file where there was none.
            EXPECT_FALSE(fs::exists(settings)) << c.name;
        }
    }
}

}  // namespace
}  // namespace bwd
