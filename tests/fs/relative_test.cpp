/*
 * Checks which relative paths are accepted and which message a refused one gets. A helper turns
 * each call into a string, so that tables of paths and expected errors can be compared in one
 * loop, where a null error means the path is accepted. Some tables are shared test support; the
 * others are built here around reserved names, component order and great length.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "fs/paths.hpp"
#include "support/path_cases.hpp"

namespace {

using Case = bwd::testing::PathCase;

// Gives "" for a path returned unchanged, "changed" for one returned altered, and otherwise the
// text of the exception.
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
        // Null is turned into "" because comparing a std::string with a null pointer is undefined.
        EXPECT_EQ(outcome(c.path), c.error ? c.error : "") << "path: '" << c.path << "'";
    }
}

constexpr const char* component = bwd::testing::componentError;
constexpr const char* reserved = bwd::testing::reservedPathError;

TEST(RelativePath, AcceptsOrdinaryAndRefusesEachKindOfUnsafePathWithItsMessage) { expectAll(bwd::testing::pathKinds); }

TEST(RelativePath, RefusesHostileTraversals) { expectAll(bwd::testing::hostilePaths); }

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
    // Near misses: a reserved name counts only as a whole component or before a dot, so an extra
    // digit or letter makes it ordinary.
    expectAll({{"CON1", nullptr}, {"COM10", nullptr}, {"xcon", nullptr}, {"con_", nullptr}, {"LPT", nullptr}});
}

TEST(RelativePath, FirstOffendingComponentDecidesTheMessage) {
    // Components are judged from left to right: "con/.." stops at "con", and "a/con/b." never gets
    // to the trailing dot.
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
    // A matcher that recurses once per character could run out of stack at this length.
    const std::string tail(200000, 'a');
    expectAll({{"con." + tail, reserved}, {"x/CoM7." + tail, reserved}, {"con" + tail, nullptr}, {"lpt1." + tail + ".", component}});
}

}  // namespace
