#include "engine/verify_platform.hpp"

#include <stdexcept>

#include "core/locations.hpp"
#include "engine/file_record.hpp"
#include "release/seal.hpp"

namespace bwd {
namespace fs = std::filesystem;

void verifyPlatform(const fs::path& app, const TextProgress& progress) {
    // The app's signed seal stands in for the system's code signature: it fails on
    // any added, removed or changed file, mode or link. verifySeal already lets the
    // sink's own error (the player's cancel) through unchanged and reports every
    // other failure as "The updated Mac app signature is invalid.".
    // The digests placing took through the descriptors that wrote the files stand
    // for reading them again, for each file that still has the stamp it had then.
    const FileRecord record = readFileRecord(recordFor(app));
    verifySeal(app, progress, [&](const std::string& path) { return recordedDigest(record, app, path); });
    if (!fs::is_regular_file(app / launcher)) throw std::runtime_error("The updated launcher is missing.");
}

}  // namespace bwd
