// Installer images: written by the publisher's image writer, opened within the
// catalog's limits, the app copied out and checked.

#include <gtest/gtest.h>

#include <archive_entry.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "core/locations.hpp"
#include "install/image_mount.hpp"
#include "install/image_writer.hpp"
#include "install/installer_image.hpp"
#include "install_fixture.hpp"
#include "release/release_fixture.hpp"
#include "support/errors.hpp"

namespace bwd::testing {
namespace {

namespace fs = std::filesystem;

// The state folder and the image are siblings, so clearing one does not touch the other. Tests
// reuse both paths for several images in a row.
class InstallerImageTest : public InstallTest {
protected:
    fs::path work = temp / "state";
    fs::path image = temp / "download.dmg";
};

// Follows one app through writer, release record, extraction and identity check, with the parts a
// plain copy tends to lose: a read-only folder with contents, and a relative link.
TEST_F(InstallerImageTest, CopiesTheAppWithItsModesAndLinksAndReleasesTheImage) {
    const fs::path app = sealedGame(temp / "source" / installerRoot, "2.0.0-alpha");
    fs::create_directories(app / "Contents/Resources/Locked/Inner");
    writeFile(app / "Contents/Resources/Locked/Inner/file.txt", "inside a read-only folder");
    fs::create_directory_symlink("Data", app / "Contents/Resources/DataLink");
    // Set only after the folder has been filled, because an ordinary user cannot create files in
    // it afterwards. Extraction meets the same problem: it must write the children before it gives
    // the folder its final mode.
    fs::permissions(app / "Contents/Resources/Locked", fs::perms(0555));
    reseal(app);
    writeInstallerImage(app, installerRoot, image);
    const auto release = releaseOf(app, image);

    std::vector<std::string> statuses;
    const fs::path stage = extractInstaller(image, work, release, [&](const std::string& s) { statuses.push_back(s); });

    // The stage has a fixed name under the state folder, so a later run can find and replace what
    // an earlier one left.
    EXPECT_EQ(stage, work / "installer-stage.app");
    EXPECT_EQ(listing(stage), listing(app));
    EXPECT_EQ(fs::status(stage / "Contents/Resources/Locked").permissions(), fs::perms(0555));
    EXPECT_EQ(fs::read_symlink(stage / "Contents/Resources/DataLink"), "Data");
    EXPECT_FALSE(fs::exists(work / "installer-mount")) << "the image stays attached";
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Preparing BWDGame"), statuses.end());
    // errorOf returns "no error" when the action throws nothing, so success and failure are
    // checked with the same comparison.
    EXPECT_EQ(errorOf([&] { verifyInstallerIdentity(stage, release); }), "no error");
    // Makes the folder writable again, since an ordinary user could not delete its contents when
    // the temporary folder is cleaned up.
    fs::permissions(app / "Contents/Resources/Locked", fs::perms(0755));
}

// Real games nest folders deeper than ISO 9660's eight levels, under names that
// repeat; the image keeps them all where they were.
TEST_F(InstallerImageTest, WritesAndReadsBackDeepAndRepeatedFolders) {
    const fs::path app = sealedGame(temp / "source" / installerRoot, "2.0.0-alpha");
    // Both maps have the same folders below them and the same file name, and only the file's text
    // differs. If the image mixed up the two branches, the contents would be swapped.
    for (const char* map : {"Town", "Forest"}) {
        const fs::path folder = app / "Contents/Resources/Data/Maps" / map / "Textures/hi/same/name";
        fs::create_directories(folder);
        writeFile(folder / "a.png", map);
    }
    fs::path chain = app;
    // Builds app/level1/level2 and so on to level15, well past the eight-level limit.
    for (int level = 1; level <= 15; ++level) chain /= "level" + std::to_string(level);
    fs::create_directories(chain);
    writeFile(chain / "bottom.txt", "fifteen levels down");
    // The link sits in level14, so "../../Textures" leads to level12/Textures. Nothing exists
    // there, but the place is inside the app: a dangling link is accepted as long as it does not
    // leave.
    fs::create_directory_symlink("../../Textures", chain.parent_path() / "up");
    reseal(app);

    writeInstallerImage(app, installerRoot, image);
    // The writer works under a ".writing" name, which must be gone once the image has its real
    // name.
    EXPECT_FALSE(fs::exists(fs::path(image) += ".writing"));
    const auto release = releaseOf(app, image);
    const fs::path stage = extractInstaller(image, work, release, {});
    EXPECT_EQ(listing(stage), listing(app));
    EXPECT_EQ(errorOf([&] { verifyInstallerIdentity(stage, release); }), "no error");
}

// The publisher refuses what an installation would refuse, and a failed write
// leaves no image, whole or partial, behind.
TEST_F(InstallerImageTest, WritesNoImageThatAnInstallationWouldRefuseOrThatFailedHalfWay) {
    // Each case changes a fresh app through its callback. The image path is part of the case
    // because the last one needs a path whose folder does not exist.
    struct Case {
        const char* name;
        std::function<void(const fs::path& app)> change;
        fs::path image;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a link that points at nothing inside and at the player's folder once installed",
         [](const fs::path& app) { fs::create_symlink("../../../Outside", app / "Contents/Resources/Escape"); },
         image, "The installer contains an escaping link."},
        {"a link through a link that climbs",
         [](const fs::path& app) {
             // From Contents/Resources, "../.." is the app's root, so this link alone is harmless.
             fs::create_directory_symlink("../..", app / "Contents/Resources/Top");
             // Read as text, "Top/../x" shortens to "x" in the same folder. Followed on disk, Top
             // is the app's root, ".." then leaves the app and x lies beside it. Links have to be
             // resolved step by step, not by shortening the text.
             fs::create_symlink("Top/../x", app / "Contents/Resources/Beyond");
         },
         image, "The installer contains an escaping link."},
        {"a FIFO", [](const fs::path& app) { ::mkfifo((app / "Contents/pipe").c_str(), 0644); }, image,
         "Unsupported file in the game installer."},
        {"a folder the image cannot be written to", [](const fs::path&) {}, temp / "missing/download.dmg",
         "The installer image could not be written."},
    };
    for (const Case& c : cases) {
        const fs::path app = temp / c.name / installerRoot;
        makeSampleGame(app, {"--version", "2.0.0-alpha"});
        c.change(app);
        EXPECT_EQ(errorOf([&] { writeInstallerImage(app, installerRoot, c.image); }), c.message) << c.name;
        EXPECT_FALSE(fs::exists(c.image)) << c.name;
        // Both names are checked, since a failure can come before the file is renamed or before it
        // is even created.
        EXPECT_FALSE(fs::exists(fs::path(c.image) += ".writing")) << c.name;
    }
}

// A small valid app, plus what the case adds.
void writeImage(const fs::path& image, const std::function<void(ImageWriter&)>& add) {
    // Entries are added by hand because the image has to hold things that writeInstallerImage
    // refuses. Folders go in before what they contain.
    ImageWriter writer(image);
    writer.addDirectory(installerRoot, 0755);
    writer.addDirectory(std::string(installerRoot) + "/Contents", 0755);
    writer.addDirectory(std::string(installerRoot) + "/Contents/MacOS", 0755);
    // This text is 10 bytes long, and the byte limit case below counts on that.
    writer.addFile(std::string(installerRoot) + "/Contents/MacOS/BWDGame", 0755, "#!/bin/sh\n");
    add(writer);
    // The case's entries must be added before finish, which completes the image.
    writer.finish();
}

// The same launcher code runs on each image, and the expected message tells which rule stopped it.
// The two last cases must pass, which keeps the rules from refusing more than they should.
TEST_F(InstallerImageTest, RefusesHostileImagesBeforeAnythingLeavesTheImage) {
    const std::string in = std::string(installerRoot) + "/";
    struct Case {
        const char* name;
        std::function<void(ImageWriter&)> add;
        std::string message;
        // The app name the release asks for. It normally equals the one in the image; one case
        // names another app to make the two disagree.
        std::string root = installerRoot;
        // One MiB is far more than these images hold, so size plays no part unless a case lowers
        // it. The case that does allows 14 bytes, while the game's 10 and the added 5 make 15.
        std::uint64_t maxBytes = 1 << 20;
    };
    const std::vector<Case> cases = {
        {"a link that climbs out", [&](ImageWriter& w) { w.addSymlink(in + "Contents/Up", "../../.."); },
         "The installer contains an escaping link."},
        {"an absolute link", [&](ImageWriter& w) { w.addSymlink(in + "Contents/Abs", "/etc"); },
         "The installer contains an escaping link."},
        {"a dangling link that leaves the app once installed",
         [&](ImageWriter& w) {
             w.addDirectory(in + "Contents/Resources", 0755);
             // From Contents/Resources the three steps up pass Contents and the app's root and end
             // beside the app. Nothing exists there in the image, so a check that skipped dangling
             // links would miss it.
             w.addSymlink(in + "Contents/Resources/Escape", "../../../Outside");
         },
         "The installer contains an escaping link."},
        {"a chain of links that leaves",
         [&](ImageWriter& w) {
             // Contents/A leads to the app's root, which is still allowed by itself.
             w.addSymlink(in + "Contents/A", "..");
             // As text, "Contents/A/../.." shortens to the app's root. Followed through A it
             // starts at the app's root, and the first ".." already leaves the app.
             w.addSymlink(in + "L", "Contents/A/../..");
         },
         "The installer contains an escaping link."},
        {"a FIFO", [&](ImageWriter& w) { w.addSpecial(in + "Contents/pipe", AE_IFIFO, 0644); },
         "Unsupported file in the game installer."},
        {"a device", [&](ImageWriter& w) { w.addSpecial(in + "Contents/tty", AE_IFCHR, 0644); },
         "Unsupported file in the game installer."},
        {"more bytes than allowed", [&](ImageWriter& w) { w.addFile(in + "Contents/big", 0644, "12345"); },
         "The installer exceeds its expected size.", installerRoot, 14},
        {"another top-level name", [](ImageWriter&) {}, "The game app is missing from the installer.", "Other.app"},
        {"special files outside the app are never written",
         [](ImageWriter& w) { w.addSpecial("Extras/pipe", AE_IFIFO, 0644); }, "no error"},
        {"a sibling link inside the app",
         [&](ImageWriter& w) { w.addSymlink(in + "Contents/Game", "MacOS/BWDGame"); }, "no error"},
    };
    for (const Case& c : cases) {
        // Each case needs an image of its own, while the state folder is shared, so a stage left
        // by one case must not get in the way of the next.
        fs::remove(image);
        writeImage(image, c.add);
        // Only the root name and the byte limit are given, so extraction must manage without
        // version, revision or digest; verifyInstallerIdentity compares the identity separately.
        const nlohmann::json release = {{"archive_root", c.root}, {"max_installed_bytes", c.maxBytes}};
        EXPECT_EQ(errorOf([&] { extractInstaller(image, work, release, {}); }), c.message) << c.name;
        EXPECT_FALSE(fs::exists(work / "installer-mount")) << c.name << ": the image stays attached";
    }

    // A file that is no image at all gets its own message, instead of one of the refusals for bad
    // contents.
    writeFile(image, std::string(100000, 'x'));
    const nlohmann::json release = {{"archive_root", installerRoot}, {"max_installed_bytes", 1 << 20}};
    EXPECT_EQ(errorOf([&] { extractInstaller(image, work, release, {}); }), "The game installer could not be opened.");
}

// The player's disk ignores letter case: "Lib" and "lib" are one name there, so a
// tree holding both is refused by the publisher and by the launcher, before any of
// its links is judged (judged under one spelling, a link can land with the other's
// target) and before anything leaves the image.
TEST_F(InstallerImageTest, RefusesNamesThatDifferOnlyInLetterCaseWhateverTheirOrder) {
    // One entry in a form both halves of the test can use: the first adds it to an image by hand,
    // the second creates it in an app folder.
    struct Item {
        char kind;  // 'f' file, 'd' folder, 'l' link
        std::string path;
        std::string target = {};
    };
    struct Case {
        const char* name;
        std::vector<Item> items;
        std::string message;
    };
    // Contents/b climbs three steps from Lib. If Lib leads to "../MacOS", the path goes from the
    // app's MacOS to its root and then out. If the name is taken for lib, which leads to "x/y",
    // the same steps end at the app's root and look harmless.
    const std::vector<Item> twisted = {{'l', "Contents/Lib", "../MacOS"}, {'l', "Contents/lib", "x/y"},
                                       {'l', "Contents/b", "Lib/../../.."}};
    // The second case swaps the first two links of the first, so the result cannot depend on which
    // spelling is met first. The last case shows that names differing by a character are still
    // accepted.
    const std::vector<Case> cases = {
        {"three links, the climbing one's spelling first", twisted, "Duplicate update path."},
        {"three links, the harmless one's spelling first", {twisted[1], twisted[0], twisted[2]},
         "Duplicate update path."},
        {"a file and a folder", {{'f', "Contents/Data"}, {'d', "Contents/data"}, {'f', "Contents/data/x"}},
         "Duplicate update path."},
        {"nested folders",
         {{'d', "Contents/Res"}, {'d', "Contents/Res/Maps"}, {'f', "Contents/Res/Maps/a"}, {'d', "Contents/res"},
          {'d', "Contents/res/maps"}, {'f', "Contents/res/maps/b"}},
         "Duplicate update path."},
        {"a file beside the game's executable", {{'f', "Contents/MacOS/bwdgame"}}, "Duplicate update path."},
        {"names that differ in more than case", {{'l', "Contents/Lib", "MacOS"}, {'l', "Contents/Lib2", "Lib"}},
         "no error"},
    };
    const std::string in = std::string(installerRoot) + "/";
    for (const Case& c : cases) {
        // As the launcher meets it: an image built by hand.
        fs::remove(image);
        writeImage(image, [&](ImageWriter& w) {
            for (const Item& item : c.items) {
                if (item.kind == 'd') w.addDirectory(in + item.path, 0755);
                else if (item.kind == 'f') w.addFile(in + item.path, 0644, "x");
                else w.addSymlink(in + item.path, item.target);
            }
        });
        const fs::path mount = temp / "mount" / c.name;
        fs::create_directories(mount);
        // The limits are the app's name, 100 entries and 1 MiB. Both numbers are far above what
        // the cases hold, so only the names can cause a refusal.
        EXPECT_EQ(errorOf([&] { attachImage(image, mount, {installerRoot, 100, 1 << 20}, {}, "Opening"); }),
                  c.message)
            << c.name;
        // A refusal must leave the mount folder empty, and the same image must fail with the same
        // words when it goes through the whole extraction.
        if (c.message != "no error") {
            EXPECT_TRUE(fs::is_empty(mount)) << c.name << ": written before refusing";
            const nlohmann::json release = {{"archive_root", installerRoot}, {"max_installed_bytes", 1 << 20}};
            EXPECT_EQ(errorOf([&] { extractInstaller(image, work, release, {}); }), c.message) << c.name;
        }

        // As the publisher meets it: an app folder on a disk that keeps case.
        const fs::path app = temp / "apps" / c.name / installerRoot;
        // The items are added to a full sample game, so the spelling "bwdgame" meets the real
        // executable here as well.
        makeSampleGame(app, {"--version", "2.0.0-alpha"});
        for (const Item& item : c.items) {
            if (item.kind == 'd') fs::create_directories(app / item.path);
            else if (item.kind == 'f') writeFile(app / item.path, "x");
            else fs::create_symlink(item.target, app / item.path);
        }
        const fs::path written = temp / "apps" / c.name / "download.dmg";
        EXPECT_EQ(errorOf([&] { writeInstallerImage(app, installerRoot, written); }), c.message) << c.name;
        // An image exists exactly when the writer reported no error.
        EXPECT_EQ(fs::exists(written), c.message == "no error") << c.name;
    }
}

// The limit is inclusive: 4 lets the four entries through and 3 refuses them. The root folder
// itself does not count.
TEST_F(InstallerImageTest, CountsEveryEntryBelowTheRootAgainstTheLimit) {
    writeImage(image, [](ImageWriter& w) { w.addFile(std::string(installerRoot) + "/Contents/MacOS/more", 0644, "x"); });
    // Below the root: Contents, MacOS, BWDGame, more.
    for (std::uint64_t limit : {4u, 3u}) {
        // Each limit gets its own empty folder, since the accepted image fills the first one and
        // would spoil the emptiness check.
        const fs::path mount = temp / ("mount-" + std::to_string(limit));
        fs::create_directories(mount);
        const std::string message =
            errorOf([&] { attachImage(image, mount, {installerRoot, limit, 1 << 20}, {}, "Opening"); });
        EXPECT_EQ(message, limit == 4 ? "no error" : "Too many files in the game installer.") << limit;
        if (limit == 3) {
            EXPECT_TRUE(fs::is_empty(mount)) << "refused before anything was written";
        }
    }
}

// Folders and files count alike, so the loop adds up both and stops at exactly one entry over the
// limit.
TEST_F(InstallerImageTest, RefusesFiveHundredThousandAndOneEntriesBeforeWritingAny) {
    ImageWriter writer(image);
    writer.addDirectory(installerRoot, 0755);
    std::uint64_t entries = 0;
    // A full round adds 1 folder and 1000 files. If the limit is 500000, 499 rounds make 499499
    // entries, and the last folder with 501 files brings the total to 500001.
    for (int d = 0; entries < maxInstallerEntries + 1; ++d) {
        const std::string folder = std::string(installerRoot) + "/d" + std::to_string(d);
        writer.addDirectory(folder, 0755);
        ++entries;
        // The second condition stops in the middle of a folder, so the total does not go past the
        // limit by more than one.
        for (int f = 0; f < 1000 && entries < maxInstallerEntries + 1; ++f, ++entries)
            writer.addFile(folder + "/" + std::to_string(f), 0644, "");
    }
    writer.finish();
    // The files are empty, so the byte limit cannot be what refuses this image.
    const nlohmann::json release = {{"archive_root", installerRoot}, {"max_installed_bytes", 1 << 20}};
    EXPECT_EQ(errorOf([&] { extractInstaller(image, work, release, {}); }), "Too many files in the game installer.");
    EXPECT_FALSE(fs::exists(work / "installer-mount"));
}

// A run that was killed leaves its mount and stage folders behind. The next run has to clear both,
// but must refuse to follow a link found at either name, since it would then write or delete
// somewhere else.
TEST_F(InstallerImageTest, ReleasesAMountLeftByACrashedRunFirst) {
    const fs::path app = sealedGame(temp / "source" / installerRoot, "2.0.0-alpha");
    writeInstallerImage(app, installerRoot, image);
    fs::create_directories(work / "installer-mount/Old.app/Locked");
    writeFile(work / "installer-mount/Old.app/Locked/file", "left over");
    // The leftover holds a read-only folder, so an ordinary user has to make it writable before
    // its contents can be deleted.
    fs::permissions(work / "installer-mount/Old.app/Locked", fs::perms(0555));
    // The stale stage must be removed, not merged: any file surviving from it would make the
    // listing differ from the app's.
    fs::create_directories(work / "installer-stage.app/stale");

    const fs::path stage = extractInstaller(image, work, releaseOf(app, image), {});
    EXPECT_EQ(listing(stage), listing(app));
    EXPECT_FALSE(fs::exists(work / "installer-mount"));

    fs::create_directories(work);
    // The link's target does not exist, so a check that followed the link would think the name is
    // free.
    fs::create_directory_symlink(temp / "elsewhere", work / "installer-mount");
    EXPECT_EQ(errorOf([&] { extractInstaller(image, work, releaseOf(app, image), {}); }),
              "Unsafe disk-image mount path.");
    // Removes only the link. The stage of the first run goes next, because a link takes its name
    // in the following step.
    fs::remove(work / "installer-mount");
    fs::remove_all(work / "installer-stage.app");
    fs::create_directory_symlink(temp / "elsewhere", work / "installer-stage.app");
    EXPECT_EQ(errorOf([&] { extractInstaller(image, work, releaseOf(app, image), {}); }),
              "Unsafe installation staging directory.");
    // When the stage is refused, the mount must not be left behind either.
    EXPECT_FALSE(fs::exists(work / "installer-mount"));
}

// The app's identity file must agree with the catalog's version and revision and have the accepted
// schema and profile. Each case changes one thing in a copy of the good identity.
TEST_F(InstallerImageTest, AcceptsOnlyTheCatalogsReleaseBuild) {
    const fs::path app = sealedGame(temp / installerRoot, "2.0.0-alpha");
    const auto identity = nlohmann::json::parse(read(app / releasePath));
    const nlohmann::json release = {{"version", "2.0.0-alpha"}, {"revision", identity.at("revision")}};
    const std::string unexpected = "The downloaded game has unexpected release metadata.";
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> change;
        std::string message;
    };
    // The array case wraps the correct identity, so it is refused for its shape and not for its
    // values. It and the text case show that other JSON types end in the same message and not in a
    // parser error.
    const std::vector<Case> cases = {
        {"as published", [](nlohmann::json&) {}, "no error"},
        {"release profile named", [](nlohmann::json& j) { j["engine_profile"] = "release"; }, "no error"},
        {"debug profile", [](nlohmann::json& j) { j["engine_profile"] = "debug"; }, unexpected},
        {"schema 2", [](nlohmann::json& j) { j["schema"] = 2; }, unexpected},
        {"another version", [](nlohmann::json& j) { j["version"] = "2.0.1"; }, unexpected},
        {"another revision", [](nlohmann::json& j) { j["revision"] = std::string(40, 'a'); }, unexpected},
        {"no revision", [](nlohmann::json& j) { j.erase("revision"); }, unexpected},
        {"an array", [](nlohmann::json& j) { j = nlohmann::json::array({j}); }, unexpected},
        {"a text", [](nlohmann::json& j) { j = "release"; }, unexpected},
    };
    for (const Case& c : cases) {
        nlohmann::json changed = identity;
        c.change(changed);
        writeFile(app / releasePath, changed.dump());
        // Resealing after each change keeps the signature valid, so the identity is the only thing
        // left that can be refused.
        reseal(app);
        EXPECT_EQ(errorOf([&] { verifyInstallerIdentity(app, release); }), c.message) << c.name;
    }
    // The identity is put back so that it passes, and the app is deliberately not sealed again.
    // What remains wrong is the signature, which has its own message.
    writeFile(app / releasePath, identity.dump());
    writeFile(app / "Contents/Resources/version.txt", "changed after sealing");
    EXPECT_EQ(errorOf([&] { verifyInstallerIdentity(app, release); }), "The updated Mac app signature is invalid.");
}

}  // namespace
}  // namespace bwd::testing

namespace bwd::testing {
namespace {

// The signature check reads the whole game again: the window hears about it and the
// player can stop it there.
TEST_F(InstallerImageTest, TheSignatureCheckReportsProgressAndCanBeCancelled) {
    // One file of 16 MiB gives the check enough to read that it reports while it is still working.
    const fs::path app = sealedGame(temp / installerRoot, "2.0.0-alpha", {"--files", "1", "--file-size", "16777216"});
    const auto identity = nlohmann::json::parse(read(app / releasePath));
    const nlohmann::json release = {{"version", "2.0.0-alpha"}, {"revision", identity.at("revision")}};
    const std::string cancelled = "Update cancelled. Your current game is ready to play.";
    int reports = 0;
    EXPECT_EQ(errorOf([&] {
                  verifyInstallerIdentity(app, release, [&](const std::string& text) {
                      EXPECT_EQ(text, "Verifying installation...");
                      ++reports;
                      // Thrown at the first report, so a count of 1 afterwards shows that the
                      // check stopped there and did not carry on reading.
                      throw std::runtime_error(cancelled);
                  });
              }),
              cancelled);
    EXPECT_EQ(reports, 1);
    // The counter is not reset and starts at 1, so the last expectation holds only if this
    // complete run reports as well.
    EXPECT_EQ(errorOf([&] { verifyInstallerIdentity(app, release, [&](const std::string&) { ++reports; }); }),
              "no error");
    EXPECT_GT(reports, 1);
}

}  // namespace
}  // namespace bwd::testing
