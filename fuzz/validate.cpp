// Manifests as JSON text. A manifest that `validate` accepts must be one that the
// engine can read in typed form without any further error, with safe paths only;
// and the one-pass reader must reach the verdict of parsing then `validate` on every
// text: the same error (kind and sentence), or the same entries.
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <typeinfo>

#include "fs/paths.hpp"
#include "release/manifest.hpp"

namespace {

struct Verdict {
    std::string kind;  // the exception's type, empty when the text passed
    std::string message;
};

template <class Action>
Verdict verdictOf(const Action& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return {typeid(error).name(), error.what()};
    }
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    nlohmann::json manifest;
    const Verdict tree = verdictOf([&] {
        manifest = nlohmann::json::parse(text);
        bwd::validate(manifest, "macos", "arm64");
    });
    bwd::ReleaseManifest typed;
    const Verdict oneByOne = verdictOf([&] { typed = bwd::readManifest(text, "macos", "arm64"); });
    if (tree.kind != oneByOne.kind || tree.message != oneByOne.message) std::abort();
    if (!tree.kind.empty()) return 0;
    try {
        const auto entries = bwd::manifestEntries(manifest);
        if (entries != typed.files) std::abort();
        for (const auto& entry : entries) {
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
