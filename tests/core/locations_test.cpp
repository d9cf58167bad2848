/*
 * Checks how the program derives its folders and reads files. The user folders come from HOME and
 * cannot be found without it, while the state folder, the executable and the installation do not
 * depend on it. Each test gets its own temp folder and a HOME inside it, a folder that does not
 * exist until something creates it.
 */
#include "core/locations.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/errors.hpp"
#include "support/temp_dir.hpp"

namespace bwd {
namespace {
namespace fs = std::filesystem;
using testing::errorOf;
using testing::ScopedHome;
using testing::TempDir;
using testing::writeFile;

class LocationsTest : public ::testing::Test {
protected:
    TempDir temp;
    ScopedHome home{temp / "home"};
};

TEST_F(LocationsTest, DerivesTheUserFoldersFromHome) {
    const fs::path support = temp / "home/Library/Application Support/Brinewood Test Builds";
    EXPECT_EQ(homeDirectory(), support);
    EXPECT_EQ(userUpdaterDirectory(), support / "Updater");
    EXPECT_EQ(releaseDirectory(std::string(40, 'a')), support / "Versions" / std::string(40, 'a'));
    EXPECT_FALSE(fs::exists(temp / "home")) << "deriving a folder must not create it";
}

TEST_F(LocationsTest, FailsToLocateTheUserFoldersWithoutHome) {
    struct Case {
        const char* name;
        const char* home;  // nullptr: unset
    };
    // Empty and unset must fail alike; an accepted empty value would turn the user folders into
    // relative paths.
    for (const Case& c : {Case{"empty", ""}, Case{"unset", nullptr}}) {
        if (c.home) ::setenv("HOME", c.home, 1);
        else ::unsetenv("HOME");
        EXPECT_EQ(errorOf([] { homeDirectory(); }), "Cannot locate home folder.") << c.name;
        EXPECT_EQ(errorOf([] { userUpdaterDirectory(); }), "Cannot locate home folder.") << c.name;
        EXPECT_EQ(errorOf([] { releaseDirectory(std::string(40, 'a')); }), "Cannot locate home folder.") << c.name;
        // From here on the calls must work without HOME, since they start from the given root or
        // from the running program.
        EXPECT_EQ(errorOf([] { stateDirectory("/Games/X.app"); }), "no error") << c.name;
        EXPECT_EQ(errorOf([] { executable(); }), "no error") << c.name;
        EXPECT_EQ(errorOf([] { ownInstallation(); }), "no error") << c.name;
    }
}

TEST_F(LocationsTest, StateFolderLiesBesideTheRootAndIsNamedAfterTheHashOfItsText) {
    // SHA-256 of "/Games/Brinewood Remastered.app" begins with a55cee9c38eeee5b.
    EXPECT_EQ(stateDirectory("/Games/Brinewood Remastered.app"), fs::path("/Games/.bwd-update-a55cee9c38eeee5b"));
    struct Case {
        const char* name;
        fs::path spelling;
    };
    // These spellings name the same place on disk, yet the hash is taken over the text as given.
    // Callers must therefore agree on one spelling of the root, or they end up with different
    // state folders.
    const Case others[] = {
        {"trailing slash", "/Games/Brinewood Remastered.app/"},
        {"doubled slash", "/Games//Brinewood Remastered.app"},
        {"dot step", "/Games/./Brinewood Remastered.app"},
    };
    for (const Case& c : others)
        EXPECT_NE(stateDirectory(c.spelling), stateDirectory("/Games/Brinewood Remastered.app")) << c.name;
}

TEST_F(LocationsTest, FindsTheRunningExecutableAndItsApp) {
    const fs::path self = fs::canonical("/proc/self/exe");
    EXPECT_EQ(executable(), self);
    // Three steps up leads from App/Contents/MacOS/program to App. The rule only counts levels, so
    // it holds for the test program too, whatever its folders are called.
    EXPECT_EQ(ownInstallation(), self.parent_path().parent_path().parent_path());
}

TEST_F(LocationsTest, ReadsWholeFilesAsRawBytes) {
    // The length is explicit because a plain conversion would stop at the embedded NUL. The 17
    // bytes are the 16 written ones plus the literal's own terminating NUL.
    const std::string bytes("line\r\nwith\0nul\n\xff", 17);
    writeFile(temp / "file", bytes);
    writeFile(temp / "empty", "");
    EXPECT_EQ(read(temp / "file"), bytes);
    // An empty file is a valid result and must not be mistaken for a failed read.
    EXPECT_EQ(read(temp / "empty"), "");
    EXPECT_EQ(errorOf([&] { read(temp / "missing"); }), "Cannot read " + (temp / "missing").string());
    // On Linux a folder can be opened for reading and fails only at the read itself, so checking
    // the open alone would not catch this.
    EXPECT_EQ(errorOf([&] { read(temp.path()); }), "Cannot read " + temp.path().string()) << "a folder";
}

}  // namespace
}  // namespace bwd
