// Full-game catalogs: the document compiled into the launcher is ours, but it is the
// one piece of outside data read before anything is verified, so it must refuse
// rather than crash on any text, and what it accepts must be what the installer
// relies on.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "fs/hash.hpp"
#include "install/catalog.hpp"

namespace bwd {
const char* bootstrapCatalog = "";
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    bwd::bootstrapCatalog = text.c_str();
    nlohmann::json release;
    try {
        release = bwd::bootstrapRelease();
    } catch (const std::exception&) {
        return 0;
    }
    const bool whole = release.is_object() && release.contains("version") &&
                       release.at("sha256").is_string() && bwd::isLowerHex(release.at("sha256").get<std::string>(), 64) &&
                       release.at("revision").is_string() &&
                       bwd::isLowerHex(release.at("revision").get<std::string>(), 40);
    if (!whole) {
        std::fprintf(stderr, "fuzz invariant broken: accepted catalog entry %s\n", release.dump().c_str());
        std::abort();
    }
    return 0;
}
