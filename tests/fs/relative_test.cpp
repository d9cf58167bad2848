#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "fs/paths.hpp"

namespace {

struct Case {
    std::string path;
    const char* error;  // nullptr: accepted unchanged
};

std::string outcome(const std::string& path) {
    try {
        if (bwd::relative(path) != path) return "changed";
        return "";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

void expectAll(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(c.path), c.error ? c.error : "") << "path: '" << c.path << "'";
    }
}

constexpr const char* unsafePath = "Unsafe update path.";
constexpr const char* absolute = "Absolute or empty update path.";
constexpr const char* component = "Unsafe update component.";
constexpr const char* reserved = "Reserved update path.";

TEST(RelativePath, AcceptsOrdinaryAndRefusesEachKindOfUnsafePathWithItsMessage) {
    expectAll({
        {"a/b.txt", nullptr},
        {"", unsafePath},
        {"C:x", unsafePath},
        {"a\\b", unsafePath},
        {"name\twith tab", unsafePath},
        {"/a", absolute},
        {"a/", absolute},
        {"a//b", component},
        {"./a", component},
        {"a/../b", component},
        {"a/b.", component},
        {"a/b ", component},
        {"con", reserved},
        {"Con.txt", reserved},
        {"dir/lpt1.log", reserved},
        {"COM0", nullptr},
        {"CONSOLE", nullptr},
        {"nul_x", nullptr},
        {"a./con", component},
        {"Caf\xc3\xa9/\xc3\xbc.txt", nullptr},
        {"Contents/MacOS/BWDGame", nullptr},
        {".hidden", nullptr},
        {"a/.b/c", nullptr},
    });
}

TEST(RelativePath, RefusesHostileTraversals) {
    expectAll({
        // Traversal in every position.
        {"..", component},
        {"../x", component},
        {"x/..", component},
        {"x/../../y", component},
        {".", component},
        {"x/./y", component},
        {"/", absolute},
        {"//x", absolute},
        {"/etc/passwd", absolute},
        // Encoded dots are plain names here: nothing decodes them, so they cannot climb.
        {"%2e%2e/x", nullptr},
        {"..%2f..%2fx", nullptr},
        // Dots and spaces some file systems strip, turning the name into a traversal.
        {"...", component},
        {".. ", component},
        {"x/.. /y", component},
        {"x/y...", component},
        // Unicode look-alikes are ordinary bytes (U+2024 ONE DOT LEADER).
        {"\xe2\x80\xa4\xe2\x80\xa4/x", nullptr},
        // Control bytes anywhere, including NUL, DEL passes by design.
        {std::string("a\0b", 3), unsafePath},
        {"a\nb", unsafePath},
        {"a\rb", unsafePath},
        {"\x1f", unsafePath},
        {"a\x7f" "b", nullptr},
        // Separators and stream syntax of other systems.
        {"..\\x", unsafePath},
        {"x:stream", unsafePath},
        {"C:/x", unsafePath},
        {"\\\\server\\share", unsafePath},
    });
}

TEST(RelativePath, RefusesReservedNamesInEveryComponentPosition) {
    const char* names[] = {"CON", "prn", "Aux", "nul", "COM1", "com9", "LPT1", "lpt9", "con.txt", "NUL.tar.gz", "aux."};
    for (const char* name : names) {
        const std::string n = name;
        // A name ending with a dot fails the component check first.
        const char* expected = n.back() == '.' ? component : reserved;
        for (const std::string& path : {n, n + "/x", "x/" + n, "x/" + n + "/y", "a/b/c/" + n}) {
            EXPECT_EQ(outcome(path), expected) << "path: '" << path << "'";
        }
    }
    expectAll({{"CON1", nullptr}, {"COM10", nullptr}, {"xcon", nullptr}, {"con_", nullptr}, {"LPT", nullptr}});
}

TEST(RelativePath, FirstOffendingComponentDecidesTheMessage) {
    expectAll({
        {"con/..", reserved},
        {"../con", component},
        {"a/con/b.", reserved},
    });
}

TEST(RelativePath, AcceptsLongNamesAndDeepPathsUnchanged) {
    const std::string longName(1000, 'a');
    std::string deep;
    for (int i = 0; i < 500; ++i) deep += "d/";
    deep += "f";
    expectAll({{longName, nullptr}, {deep, nullptr}, {longName + "/" + longName, nullptr}});
}

TEST(RelativePath, JudgesVeryLongReservedLookingNamesWithoutExhaustingTheStack) {
    const std::string tail(200000, 'a');
    expectAll({{"con." + tail, reserved}, {"x/CoM7." + tail, reserved}, {"con" + tail, nullptr}, {"lpt1." + tail + ".", component}});
}

}  // namespace
