/*
 * Runs migrate on release folders built in a temporary home and checks what reaches the new
 * release: saves first, then a filtered copy of the old settings. Each test plants files for the
 * old, new or a third release, migrates, and compares the folders and texts that result. Table
 * tests reset the support folder or use a new one per case, because settings already present in
 * the new release would stop the carry-over. Links get special attention, as nothing may be
 * written through them to a place outside.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "core/locations.hpp"
#include "save_tree.hpp"
#include "saves/migrate.hpp"
#include "saves/settings_filter.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
using namespace bwd::testing;

// Members are built in declaration order, and that order matters: the home is redirected to the
// temporary folder before support asks where the home directory is. Swapping them could point the
// tests at the real home.
class MigrateTest : public ::testing::Test {
public:  // the planting lambdas of the tables reach in
    TempDir temp;
    ScopedHome home{temp.path()};
    fs::path support = bwd::homeDirectory();
    fs::path outside = temp / "outside";
    std::string from = revision('a');
    std::string to = revision('b');

    fs::path oldSettings() const { return releaseFolder(support, from) / "scummvm.ini"; }
    fs::path newSettings() const { return releaseFolder(support, to) / "scummvm.ini"; }

    // An empty result means that nothing was thrown. Filesystem errors derive from runtime_error
    // too, so they come back as text and fail the comparison; other kinds of exception pass
    // through.
    std::string migrateError(const std::string& a, const std::string& b) {
        try {
            bwd::migrate(support, a, b);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    }
};

// The third release's save would be carried by a migration between two different releases, so its
// staying put shows that nothing at all is done here.
TEST_F(MigrateTest, MigratingFromAReleaseToItselfChangesNothing) {
    writeFileAt(savesFolder(support, from) / "brin.s01", "one", moment(1));
    writeFileAt(savesFolder(support, revision('c')) / "brin.s02", "two", moment(1));
    writeFile(oldSettings(), "[scummvm]\nmute=true\n");
    const auto before = snapshot(support);
    bwd::migrate(support, from, from);
    EXPECT_EQ(snapshot(support), before);
}

// 40 upper-case letters and 39 lower-case ones are both refused, on either side. The pairs with
// equal values show that the check comes before the shortcut for migrating a release to itself.
TEST_F(MigrateTest, InvalidRevisionsAreRejectedBeforeAnyFileIsTouched) {
    const std::string good = revision('a');
    const std::string upper(40, 'B');
    const std::string shortOne(39, 'b');
    const std::pair<std::string, std::string> cases[] = {
        {upper, good}, {good, upper}, {shortOne, good}, {good, shortOne}, {upper, upper}, {"", ""}};
    for (const auto& [a, b] : cases) {
        SCOPED_TRACE("from '" + a + "' to '" + b + "'");
        EXPECT_EQ(migrateError(a, b), "Invalid save revision.");
        // Nothing in this test creates the support folder, so its absence afterwards shows that
        // validation precedes any folder creation.
        EXPECT_FALSE(fs::exists(support));
    }
}

TEST_F(MigrateTest, OnlyThePlayersPreferencesAreCarried) {
    struct Case {
        const char* name;
        std::string old;
        std::string expected;
    };
    // One line per carried key, used as both input and expected output. A key that the filter
    // fails to recognise would vanish from the result and break the comparison.
    std::string allKeys;
    for (const char* key :
         {"subtitles", "speech_mute", "music_volume", "sfx_volume", "speech_volume", "mute", "fullscreen", "vsync",
          "hd_language", "hd_font_size", "hd_aspect_ratio", "hd_cinematics_aspect", "hd_output_width",
          "hd_output_height", "hd_film_strength", "hd_film_grain", "hd_film_dust", "hd_film_scratches",
          "hd_film_flicker", "hd_film_wobble", "hd_film_chromatic", "hd_cinematic_watercolor_enabled",
          "hd_watercolor_strength", "hd_watercolor_wash", "hd_watercolor_bleed", "hd_watercolor_pigment",
          "hd_watercolor_paper", "hd_watercolor_edges"})
        allKeys += std::string(key) + "=1\n";
    // The expected texts fix the line rules. A name ends at the first "=" and is compared
    // untrimmed, so "mute= true" stays and "mute =true" goes. One trailing carriage return is
    // removed per line, turning "true\r\r\n" into "true\r\n". A header with anything after it,
    // like "[scummvm] ; main", closes the current section without opening one, so the mute=2 below
    // it is lost.
    const Case cases[] = {
        {"the two sections with their carried keys",
         "[scummvm]\nmusic_volume=192\nsavepath=/x\n[brin]\nhd_language=de\n[other]\nsubtitles=true\n",
         "[scummvm]\nmusic_volume=192\n[brin]\nhd_language=de\n"},
        {"carriage-return line ends", "[scummvm]\r\nmute=true\r\n[brin]\r\nvsync=false\r\n",
         "[scummvm]\nmute=true\n[brin]\nvsync=false\n"},
        {"only one carriage return is removed", "[brin]\nmute=true\r\r\n", "[brin]\nmute=true\r\n"},
        {"all 28 keys, in both sections", "[scummvm]\n" + allKeys + "[brin]\n" + allKeys,
         "[scummvm]\n" + allKeys + "[brin]\n" + allKeys},
        {"keys that only look like carried ones",
         "[scummvm]\nMute=true\nvolume=1\nhd_film=1\nmusic_volume_x=1\nxmute=1\n", "[scummvm]\n"},
        {"keys are matched untrimmed", "[scummvm]\nmute = true\n mute=true\nmute =true\nmute= true\n",
         "[scummvm]\nmute= true\n"},
        {"a value holding an equals sign stays whole", "[brin]\nhd_language=a=b\n", "[brin]\nhd_language=a=b\n"},
        {"lines before the first section", "mute=true\n# comment\n[brin]\nmute=false\n", "[brin]\nmute=false\n"},
        {"comments, empty lines and lines without a value",
         "[scummvm]\n# mute=true\n;mute=true\n\nmute\n=true\nfullscreen=true\n", "[scummvm]\nfullscreen=true\n"},
        {"a section that occurs twice", "[brin]\nmute=1\n[x]\nmute=2\n[brin]\nmute=3\n",
         "[brin]\nmute=1\n[brin]\nmute=3\n"},
        {"a header that is not exact ends the section",
         "[scummvm]\nmute=1\n[scummvm] ; main\nmute=2\n[Brin]\nmute=3\n [brin]\nmute=4\n", "[scummvm]\nmute=1\n"},
        {"a section without carried keys keeps its header", "[brin]\nsavepath=/x\n", "[brin]\n"},
        {"a last line without a line feed", "[brin]\nmute=true", "[brin]\nmute=true\n"},
        {"an empty file", "", ""},
        {"nothing carried", "[other]\nmute=true\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder of its own per case: with the settings written by the previous case still
        // there, migrate would leave them alone and the next comparison would fail.
        TempDir each;
        writeFile(releaseFolder(each.path(), from) / "scummvm.ini", c.old);
        bwd::migrate(each.path(), from, to);
        const fs::path written = releaseFolder(each.path(), to) / "scummvm.ini";
        // Holds for the cases with empty output as well: an old settings file that yields nothing
        // still produces a file, whereas having no old file produces none.
        ASSERT_TRUE(fs::is_regular_file(written));
        EXPECT_EQ(readFile(written), c.expected);
        // The exact listing also shows that no temporary file stays behind, and that the marker
        // and the Saves folder appear even when there are no saves to carry.
        EXPECT_EQ(listing(releaseFolder(each.path(), to)), "Saves saves-initialized scummvm.ini");
    }
}

// The third release is neither the source nor the target, yet its save arrives beside the old
// release's own.
TEST_F(MigrateTest, SavesOfEveryOtherReleaseAreCarriedToo) {
    writeFileAt(savesFolder(support, from) / "brin.s01", "one", moment(1));
    writeFileAt(savesFolder(support, revision('c')) / "brin.s02", "two", moment(1));
    writeFile(oldSettings(), "[brin]\nmute=true\n");
    bwd::migrate(support, from, to);
    EXPECT_EQ(listing(savesFolder(support, to)), "brin.s01 brin.s02");
    EXPECT_EQ(readFile(newSettings()), "[brin]\nmute=true\n");
}

TEST_F(MigrateTest, WhenTheNewReleaseHasSettingsOnlySavesAreCarried) {
    writeFileAt(savesFolder(support, from) / "brin.s01", "one", moment(1));
    writeFile(oldSettings(), "[brin]\nmute=true\n");
    writeFile(newSettings(), "[brin]\nmute=false\nsavepath=/mine\n");
    bwd::migrate(support, from, to);
    // savepath is not a carried key, so its survival shows that the file was left as it was and
    // not passed through the filter.
    EXPECT_EQ(readFile(newSettings()), "[brin]\nmute=false\nsavepath=/mine\n");
    EXPECT_EQ(readFile(savesFolder(support, to) / "brin.s01"), "one");
}

// A link or a folder in place of the settings file counts as no settings. That is not an error,
// and the saves are still carried.
TEST_F(MigrateTest, WhenTheOldReleaseHasNoSettingsTheNewOneGetsNone) {
    struct Case {
        const char* what;
        std::function<void(MigrateTest&)> plant;
    };
    const Case cases[] = {
        {"no settings file", [](MigrateTest&) {}},
        {"settings file is a link",
         [](MigrateTest& t) {
             writeFile(t.outside / "scummvm.ini", "[brin]\nmute=true\n");
             fs::create_symlink(t.outside / "scummvm.ini", t.oldSettings());
         }},
        {"settings path is a folder", [](MigrateTest& t) { fs::create_directories(t.oldSettings()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous case's result, since otherwise the new release would already be
        // seeded and the save check would prove nothing.
        fs::remove_all(support);
        writeFileAt(savesFolder(support, from) / "brin.s01", "one", moment(1));
        c.plant(*this);
        bwd::migrate(support, from, to);
        // symlink_status looks at the path itself. A plain exists would follow a link, so a
        // dangling one left here would go unnoticed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(newSettings())));
        EXPECT_EQ(readFile(savesFolder(support, to) / "brin.s01"), "one");
    }
}

TEST_F(MigrateTest, ReleaseSeededBeforeKeepsItsSavesButGetsMissingSettings) {
    writeFileAt(savesFolder(support, from) / "brin.s01", "one", moment(1));
    writeFile(oldSettings(), "[scummvm]\nvsync=true\n");
    // The marker alone says that seeding is done. Saves is empty on purpose: filling it again
    // would bring back saves that a player had deleted. Settings do not depend on the marker, only
    // on whether the file is there.
    writeFile(releaseFolder(support, to) / "saves-initialized", "1\n");
    fs::create_directories(savesFolder(support, to));
    bwd::migrate(support, from, to);
    EXPECT_EQ(listing(savesFolder(support, to)), "");
    EXPECT_EQ(readFile(newSettings()), "[scummvm]\nvsync=true\n");
}

TEST_F(MigrateTest, LinkedReleaseFoldersAreRefused) {
    struct Case {
        const char* place;
        std::function<void(MigrateTest&)> plant;
    };
    const Case cases[] = {
        {"the old release folder",
         [](MigrateTest& t) {
             fs::create_directories(t.support / "Versions");
             fs::create_directory_symlink(t.outside / "release", releaseFolder(t.support, t.from));
         }},
        {"the new release folder",
         [](MigrateTest& t) {
             fs::create_directories(t.support / "Versions");
             fs::create_directory_symlink(t.outside / "release", releaseFolder(t.support, t.to));
         }},
        {"the new release's Saves",
         [](MigrateTest& t) {
             fs::create_directories(releaseFolder(t.support, t.to));
             fs::create_directory_symlink(t.outside / "release", savesFolder(t.support, t.to));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.place);
        fs::remove_all(support);
        fs::remove_all(outside);
        // The link's target is a usable folder with real settings, so following the link would
        // work and the refusal has to come from noticing the link.
        writeFile(outside / "release" / "scummvm.ini", "[brin]\nmute=true\n");
        writeFileAt(savesFolder(support, revision('c')) / "brin.s01", "one", moment(1));
        c.plant(*this);
        // Taken after planting, so the comparison covers only what migrate does on the far side of
        // the link.
        const auto before = snapshot(outside);
        EXPECT_EQ(migrateError(from, to), "Unsafe saved-game folder.");
        EXPECT_EQ(snapshot(outside), before);
    }
}

TEST_F(MigrateTest, SeedingErrorStopsTheCarryOverBeforeTheSettings) {
    writeFileAt(savesFolder(support, from) / "brin.s01", "one", moment(1));
    writeFileAt(savesFolder(support, from) / "brin.s01.hd.png", "thumbnail", moment(1));
    writeFile(oldSettings(), "[brin]\nmute=true\n");
    fs::create_directories(savesFolder(support, to));
    // The link stands where the thumbnail should go and its target does not exist. Writing through
    // it would create outside/victim, which the last check rules out.
    fs::create_symlink(outside / "victim", savesFolder(support, to) / "brin.s01.hd.png");
    EXPECT_EQ(migrateError(from, to), "Unsafe saved-game file.");
    // Shows the order of work: saves are seeded before settings are written, so a failure there
    // leaves the new release without settings and a later run can still carry them.
    EXPECT_FALSE(fs::exists(newSettings()));
    EXPECT_FALSE(fs::exists(outside / "victim"));
}

// Whether settings exist is judged through the link, so one that leads nowhere does not block the
// carry-over the way a real file does.
TEST_F(MigrateTest, ALinkThatLeadsNowhereAtTheNewSettingsCountsAsMissing) {
    struct Case {
        const char* what;
        std::function<void(MigrateTest&)> plant;
    };
    const Case cases[] = {
        {"dangling link", [](MigrateTest& t) { fs::create_symlink(t.outside / "gone.ini", t.newSettings()); }},
        {"looping link", [](MigrateTest& t) { fs::create_symlink(t.newSettings(), t.newSettings()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(support);
        writeFile(oldSettings(), "[brin]\nmute=true\n");
        fs::create_directories(releaseFolder(support, to));
        c.plant(*this);
        bwd::migrate(support, from, to);
        // The link itself must be replaced by a regular file. Opening it for writing would have
        // created gone.ini outside, or failed on the loop.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(newSettings())));
        EXPECT_EQ(readFile(newSettings()), "[brin]\nmute=true\n");
        EXPECT_FALSE(fs::exists(outside / "gone.ini"));
    }
}

// Two installations updating to the same release carry the settings over at the
// same time: both succeed, and the new settings are one whole carried text.
TEST_F(MigrateTest, TwoMigrationsToOneReleaseAtOnceBothSucceed) {
    std::string settings = "[scummvm]\n";
    // Repeated keys are kept, so this gives about 70 KB of carried text, long enough for a
    // half-written or mixed result to stand out.
    for (int i = 0; i < 4000; ++i) settings += "music_volume=" + std::to_string(i) + "\n";
    // Whether the two runs really overlap depends on scheduling, so one round proves little; each
    // round starts again from an unseeded release.
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove_all(support);
        writeFileAt(savesFolder(support, from) / "brin.s01", "one", moment(1));
        writeFile(oldSettings(), settings);
        Child first([&] {
            bwd::migrate(support, from, to);
            return 0;
        });
        // Started before the first is waited for, since calling first.exitCode() earlier would put
        // the two migrations one after the other.
        Child second([&] {
            bwd::migrate(support, from, to);
            return 0;
        });
        ASSERT_EQ(first.exitCode(), 0);
        ASSERT_EQ(second.exitCode(), 0);
        ASSERT_EQ(readFile(newSettings()), bwd::carriedSettings(settings));
        // A temporary file left by whichever run finished second would show up in this exact
        // listing.
        ASSERT_EQ(listing(releaseFolder(support, to)), "Saves saves-initialized scummvm.ini");
    }
}

}  // namespace
