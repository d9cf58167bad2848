#include "install/app_links.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace bwd {

namespace {

[[noreturn]] void escaping() { throw std::runtime_error("The installer contains an escaping link."); }

std::string folded(std::string_view path) {
    std::string text(path);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string parentOf(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash));
}

// One walk through a target, as the system resolves it.
class Walk {
public:
    explicit Walk(const std::map<std::string, std::string>& targets) : targets_(targets) {}

    void check(std::string_view linkPath, std::string_view target) {
        at_ = parentOf(linkPath);
        follow(target, /*last=*/true);
    }

private:
    // The system gives up after about forty hops; a longer chain is a loop.
    static constexpr int maxHops = 40;

    // `last`: nothing follows this target, so a link named by its final component
    // is not followed here (it is judged on its own).
    void follow(std::string_view target, bool last) {
        if (target.empty() || target.front() == '/') escaping();
        std::size_t start = 0;
        while (start <= target.size()) {
            std::size_t end = target.find('/', start);
            if (end == std::string_view::npos) end = target.size();
            const std::string_view component = target.substr(start, end - start);
            const bool followed = !last || end < target.size();
            start = end + 1;
            if (component.empty() || component == ".") continue;
            if (component == "..") {
                if (at_.empty()) escaping();
                at_ = parentOf(at_);
                continue;
            }
            const std::size_t length = at_.size();
            if (!at_.empty()) at_ += '/';
            at_ += component;
            if (!followed) continue;
            const auto link = targets_.find(folded(at_));
            if (link == targets_.end()) continue;
            if (++hops_ > maxHops) escaping();
            at_.resize(length);  // a link's target starts from the folder holding it
            follow(link->second, /*last=*/false);
        }
    }

    const std::map<std::string, std::string>& targets_;
    std::string at_;  // the folder reached so far, below the app root; empty: the root
    int hops_ = 0;
};

}  // namespace

void AppLinks::add(std::string_view path, std::string_view target) {
    links_.emplace_back(path, target);
    targets_[folded(path)] = std::string(target);
}

void AppLinks::check() const {
    for (const auto& [path, target] : links_) Walk(targets_).check(path, target);
}

}  // namespace bwd
