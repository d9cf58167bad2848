#include "install/app_tree.hpp"

#include <optional>
#include <stdexcept>

#include "fs/link_walk.hpp"

namespace bwd {

namespace {

[[noreturn]] void escaping() { throw std::runtime_error("The installer contains an escaping link."); }
[[noreturn]] void duplicate() { throw std::runtime_error("Duplicate update path."); }

// ASCII letters only, as the manifest check folds them.
std::string folded(std::string_view path) {
    std::string text(path);
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

void AppTree::name(std::string_view path) {
    const std::string key = folded(path);
    // The folders on the way first: "Contents/Lib/x" and "contents/lib/y" clash in
    // their folders even when neither folder is listed.
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
        const auto [at, added] = names_.try_emplace(key.substr(0, slash), Name{std::string(path.substr(0, slash))});
        if (!added && at->second.spelling != path.substr(0, slash)) duplicate();
    }
    const auto [at, added] = names_.try_emplace(key, Name{std::string(path), true});
    if (added) return;
    if (at->second.listed || at->second.spelling != path) duplicate();
    at->second.listed = true;  // a folder met on another entry's path, now listed itself
}

void AppTree::entry(std::string_view path) { name(path); }

void AppTree::link(std::string_view path, std::string_view target) {
    name(path);
    links_.emplace_back(path, target);
    targets_.emplace(folded(path), target);
}

void AppTree::check() const {
    const auto targetOf = [this](const std::string& path) -> std::optional<std::string_view> {
        const auto link = targets_.find(folded(path));
        if (link == targets_.end()) return std::nullopt;
        return link->second;
    };
    const auto fail = [](LinkFault) { escaping(); };
    LinkWalk walk(targetOf, fail);
    for (const auto& [path, target] : links_) walk.check(path, target);
}

}  // namespace bwd
