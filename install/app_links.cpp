/*
 * Collects an app's symbolic links and judges them as text: add() fills a list and a case-folded
 * lookup, and check() walks each listed link through that lookup, so every link must be added
 * before check() runs.
 */
#include "install/app_links.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>

#include "fs/link_walk.hpp"

namespace bwd {

namespace {

[[noreturn]] void escaping() { throw std::runtime_error("The installer contains an escaping link."); }

std::string folded(std::string_view path) {
    std::string text(path);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

void AppLinks::add(std::string_view path, std::string_view target) {
    links_.emplace_back(path, target);
    // A later link whose path folds alike replaces this target, while links_ keeps both for
    // checking.
    targets_[folded(path)] = std::string(target);
}

void AppLinks::check() const {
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
