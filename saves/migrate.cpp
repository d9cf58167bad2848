#include "saves/migrate.hpp"

#include <stdexcept>
#include <string>

#include "core/locations.hpp"
#include "fs/atomic.hpp"
#include "fs/hash.hpp"
#include "saves/seed.hpp"
#include "saves/settings_filter.hpp"

namespace bwd {
namespace fs = std::filesystem;

void migrate(const fs::path& root, std::string_view from, std::string_view to) {
    if (!isLowerHex(from, 40) || !isLowerHex(to, 40)) throw std::runtime_error("Invalid save revision.");
    if (from == to) return;
    const fs::path oldFolder = root / "Versions" / std::string(from);
    const fs::path newFolder = root / "Versions" / std::string(to);
    for (const fs::path& path : {oldFolder, newFolder, newFolder / "Saves"}) {
        if (fs::is_symlink(fs::symlink_status(path))) throw std::runtime_error("Unsafe saved-game folder.");
    }

    // Seeded even when the new release already has settings; a release seeded
    // before is left alone.
    bwd::seed(root, to, /*force=*/true);

    const fs::path oldSettings = oldFolder / "scummvm.ini";
    const fs::path newSettings = newFolder / "scummvm.ini";
    // A link that leads nowhere (dangling, or a loop) holds no settings: the game
    // would start from its defaults, so it is replaced like a missing file. Anything
    // else there is the player's own.
    std::error_code error;
    if (fs::exists(fs::status(newSettings, error))) return;
    if (fs::symlink_status(oldSettings).type() != fs::file_type::regular) return;
    const std::string carried = bwd::carriedSettings(read(oldSettings));
    if (fs::is_symlink(fs::symlink_status(newSettings))) fs::remove(newSettings);
    // Created exclusively: two installations updating to the same release both carry
    // settings over, and a file that another one (or the game) put there meanwhile
    // is never replaced.
    atomicCreate(newSettings, carried);
}

}  // namespace bwd
