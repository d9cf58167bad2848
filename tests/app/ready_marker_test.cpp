// The helper's side of the handoff: it confirms that it has taken over only through a
// fresh "ready-" file in this user's Helpers folder, never anywhere a command line
// points it to.

#include <gtest/gtest.h>

#include "app/handoff.hpp"
#include "core/instance.hpp"
#include "support/temp_dir.hpp"

namespace bwd::testing {
namespace fs = std::filesystem;
namespace {

TEST(ReadyMarker, IsCreatedOnlyAsAFreshReadyFileInTheHelpersFolder) {
    TempDir temp;
    ScopedHome home(temp / "home");
    const fs::path helpers = helpersDirectory();
    fs::create_directories(helpers);
    writeFile(helpers / "ready-existing", "kept");

    struct Case {
        std::string name;
        fs::path marker;
        bool created;
    };
    const Case cases[] = {
        {"fresh marker in the Helpers folder", helpers / "ready-0123456789abcdef01234567", true},
        {"outside the Helpers folder", temp / "ready-0123456789abcdef01234567", false},
        {"in a folder below Helpers", helpers / "nested/ready-0123456789abcdef01234567", false},
        {"a name without the ready- prefix", helpers / "marker-0123", false},
        {"a path spelt with a dot step", helpers / "." / "ready-dotted", false},
    };
    for (const Case& c : cases) {
        fs::create_directories(c.marker.parent_path());
        markReady(c.marker);
        EXPECT_EQ(fs::exists(c.marker), c.created) << c.name;
    }
    markReady(helpers / "ready-existing");
    EXPECT_EQ(readFile(helpers / "ready-existing"), "kept") << "an existing file is left alone";
    markReady({});
}

}  // namespace
}  // namespace bwd::testing
