/*
 * Picks this platform's entry out of the compiled-in JSON catalog, adds the catalog's version and
 * hands it on only after its schema, digest, revision and minimum system have been checked.
 */
#include "install/catalog.hpp"

#include <stdexcept>

#include "core/locations.hpp"
#include "release/version.hpp"

namespace bwd {

namespace {

bool lowerHexMember(const nlohmann::json& entry, const char* key, std::size_t length) {
    const auto member = entry.find(key);
    return member != entry.end() && member->is_string() && isLowerHex(member->get_ref<const std::string&>(), length);
}

}  // namespace

nlohmann::json bootstrapRelease() {
    const auto catalog = nlohmann::json::parse(bootstrapCatalog);
    nlohmann::json release = catalog.at("platforms").at(std::string(platform));
    // A catalog without a schema yields null here, which is unequal to 1 and so refused.
    if (catalog.value("schema", nlohmann::json()) != 1) throw std::runtime_error("Unsupported full-game catalog.");
    release["version"] = catalog.at("version");
    if (!lowerHexMember(release, "sha256", 64) || !lowerHexMember(release, "revision", 40))
        throw std::runtime_error("Invalid full-game identity.");
    compatibleOS(release.at("minimum_os").get<std::string>());
    return release;
}

}  // namespace bwd
