/*
 * Checks three path helpers. Containment is judged from table rows of plain text, with no files
 * made, while the regular-file check runs against a real tree with links, built afresh in a
 * temporary folder for each test. The UTF-8 check takes raw byte strings, valid and malformed.
 */
#include <gtest/gtest.h>

#include <string>

#include <filesystem>

#include "fs/paths.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
using bwd::testing::TempDir;
using bwd::testing::writeFile;

TEST(Inside, JudgesContainmentOnTheTextAlone) {
    struct Case {
        const char* candidate;
        const char* container;
        // Dots are resolved first and whole components compared after: "/x/y/../z" becomes "/x/z"
        // and is inside "/x", while "/x/yz" only shares letters with "/x/y" and is outside. A path
        // is inside itself.
        bool inside;
    } cases[] = {
        {"/x/y/../z", "/x", true},
        {"/x", "/x", true},
        {"/x", "/x/y", false},
        {"/x/yz", "/x/y", false},
        {"/a/bc", "/a/b", false},
        {"/x/y", "/x/", true},
        {"/x/./y", "/x", true},
        {"/x/../y", "/x", false},
        {"/x//y", "/x", true},
        {"/", "/x", false},
        {"/x", "/", true},
        {"a/b", "a", true},
        {"a", "/a", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bwd::inside(c.candidate, c.container), c.inside) << c.candidate << " in " << c.container;
    }
}

class LocalFile : public ::testing::Test {
protected:
    // Must stay declared before root, whose initialiser uses it.
    TempDir dir;
    fs::path root = dir / "root";
    void SetUp() override { fs::create_directories(root); }
};

TEST_F(LocalFile, IsTrueOnlyForARegularFileReachedWithoutLinks) {
    writeFile(root / "a/b", "x");
    writeFile(dir / "outside/b", "x");
    // "linkdir/b" ends at a regular file, so only a check of the folders on the way can refuse it.
    fs::create_directory_symlink(dir / "outside", root / "linkdir");
    // The link's target is a regular file inside the root, and the link is still refused.
    fs::create_symlink(root / "a/b", root / "a/linkfile");
    fs::create_directories(root / "a/dir");

    struct Case {
        const char* rel;
        bool local;
    } cases[] = {
        {"a/b", true},
        {"linkdir/b", false},
        {"a/linkfile", false},
        {"a/dir", false},
        {"a/missing", false},
        {"missing/b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(bwd::localFile(root, c.rel), c.local) << c.rel;
}

TEST_F(LocalFile, DoesNotExamineTheRootItself) {
    writeFile(root / "f", "x");
    // Only the components below the root are checked for links, so a root that is itself reached
    // through one is accepted.
    fs::create_directory_symlink(root, dir / "rootlink");
    EXPECT_TRUE(bwd::localFile(dir / "rootlink", "f"));
}

TEST(IsUtf8, AcceptsWhatAJsonDocumentCanHold) {
    const struct {
        const char* name;
        std::string text;
        // The limits are tested from both sides: f4 8f bf bf is U+10FFFF and valid, f4 90 80 80
        // would be U+110000 and is not.
        bool valid;
    } cases[] = {
        {"ASCII", "/Games/Brinewood.app", true},
        {"empty", "", true},
        {"two, three and four bytes", "Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xae", true},
        {"highest code point", "\xf4\x8f\xbf\xbf", true},
        {"Latin-1 byte", "Caf\xe9", false},
        {"cut sequence at the end", "Caf\xc3", false},
        {"continuation byte alone", "\x80", false},
        {"overlong slash", "\xc0\xaf", false},
        {"overlong three bytes", "\xe0\x80\xaf", false},
        {"surrogate", "\xed\xa0\x80", false},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", false},
        {"invalid lead byte", "\xff", false},
    };
    for (const auto& c : cases) EXPECT_EQ(bwd::isUtf8(c.text), c.valid) << c.name;
}

}  // namespace
