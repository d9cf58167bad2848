// Manifests as JSON text. A manifest that `validate` accepts must be one that the
// engine can read in typed form without any further error, with safe paths only.
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>

#include "fs/paths.hpp"
#include "release/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    nlohmann::json manifest;
    try {
        manifest = nlohmann::json::parse(data, data + size);
        bwd::validate(manifest, "macos", "arm64");
    } catch (const std::exception&) {
        return 0;
    }
    try {
        for (const auto& entry : bwd::manifestEntries(manifest)) {
            bwd::relative(entry.path);
            if (entry.mode > 0777) std::abort();
            if (entry.type == bwd::EntryType::Symlink && (entry.target.empty() || entry.target.front() == '/'))
                std::abort();
        }
    } catch (const std::exception&) {
        std::abort();
    }
    return 0;
}
