#pragma once

// The full-game catalog compiled into the program: the one verified installer this
// launcher accepts before the update service publishes any release.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "fs/hash.hpp"

namespace bwd {

// The catalog as JSON text. The build links one definition (the generated catalog of
// this build); tests point it at catalogs of their own.
extern const char* bootstrapCatalog;

// The catalog entry of this platform with the catalog's "version" added, its digest
// and revision checked and its minimum system version met.
nlohmann::json bootstrapRelease();

// Follows the product web site's download link `url` through at most three HTTPS
// redirects (link, link + "/", or the archive address itself) to `archiveUrl`, whose
// answer must announce exactly `size` bytes. Returns the final address.
std::string resolveDownload(std::string url, const std::string& archiveUrl, std::uint64_t size,
                            const TextProgress& onStatus);

// Byte count in GiB with one decimal, as the install questions show sizes.
std::string gibibytes(std::uint64_t bytes);

}  // namespace bwd
