/*
 * Builds what the installation tests install and compare: sealed sample apps, a catalog entry for
 * an app and its image, and a text listing of a folder tree. A seal must follow the last change to
 * an app, so the builder seals at the end and a test that alters the app seals it again.
 */
#include "install_fixture.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "bwd/settings.hpp"
#include "core/locations.hpp"
#include "fs/hash.hpp"
#include "release/release_fixture.hpp"
#include "release/seal.hpp"

namespace bwd::testing {

namespace fs = std::filesystem;

fs::path sealedGame(const fs::path& app, const std::string& version, const std::vector<std::string>& options) {
    std::vector<std::string> all{"--version", version};
    all.insert(all.end(), options.begin(), options.end());
    makeSampleGame(app, all);
    reseal(app);
    return app;
}

void reseal(const fs::path& app) { writeSeal(app, devKey()); }

// The image must already be finished, since its digest and size are read from disk, while version
// and revision come from the app. The minimum system is "1" so that the test machine meets it.
nlohmann::json releaseOf(const fs::path& app, const fs::path& image) {
    const auto identity = nlohmann::json::parse(read(app / "Contents/Resources/release.json"));
    const std::string service{settings::serviceUrl};
    return {{"url", service + "/mac"},
            {"archive_url", service + "/releases/versions/test/download.dmg"},
            {"sha256", hashFile(image)},
            {"bytes", fs::file_size(image)},
            {"revision", identity.at("revision")},
            {"minimum_os", "1"},
            {"archive_root", installerRoot},
            {"max_installed_bytes", 25769803776ull},
            {"version", identity.at("version")}};
}

std::vector<std::string> listing(const fs::path& root) {
    std::vector<std::string> lines;
    // Links to folders are not followed by default, so each appears as a single line.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // lstat describes a link itself, not its target.
        struct stat st{};
        ::lstat(it->path().c_str(), &st);
        std::ostringstream line;
        // The mask keeps the permission, setuid, setgid and sticky bits. The stream must return to
        // decimal, or the file size below would print in octal.
        line << it->path().lexically_relative(root).generic_string() << " " << std::oct << (st.st_mode & 07777)
             << std::dec;
        if (S_ISLNK(st.st_mode)) line << " link " << fs::read_symlink(it->path()).string();
        else if (S_ISDIR(st.st_mode)) line << " folder";
        else line << " file " << st.st_size << " " << hashFile(it->path());
        lines.push_back(line.str());
    }
    // Directory order is unspecified; sorting makes two listings comparable.
    std::sort(lines.begin(), lines.end());
    return lines;
}

}  // namespace bwd::testing
