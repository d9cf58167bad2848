#include "engine/verify_platform.hpp"

#include <exception>
#include <stdexcept>

#include "core/locations.hpp"
#include "release/seal.hpp"

namespace bwd {
namespace fs = std::filesystem;

void verifyPlatform(const fs::path& app, const TextProgress& progress) {
    // The app's signed seal stands in for the system's code signature: it fails on
    // any added, removed or changed file, mode or link.
    // The sink's own error (the player's cancel) passes through unchanged; every
    // other failure of the check means the same: not the app that was signed.
    std::exception_ptr sinkError;
    TextProgress guarded;
    if (progress) {
        guarded = [&](const std::string& text) {
            try {
                progress(text);
            } catch (...) {
                sinkError = std::current_exception();
                throw;
            }
        };
    }
    try {
        verifySeal(app, guarded);
    } catch (const std::exception&) {
        if (sinkError) std::rethrow_exception(sinkError);
        throw std::runtime_error("The updated Mac app signature is invalid.");
    }
    if (!fs::is_regular_file(app / launcher)) throw std::runtime_error("The updated launcher is missing.");
}

}  // namespace bwd
