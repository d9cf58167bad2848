#pragma once

// Resolves a link's target component by component as the system will, through every
// link met on the way, in a tree known only by its listing (a manifest, an installer
// image), and refuses a target that climbs out of the tree at any point. Judging each
// target alone as text is not enough: for a link S, "S/.." is the folder holding S as
// text but the parent of S's target on disk, so two targets that each stay inside
// can together reach the folder holding the tree.
//
// Paths are relative to the tree's root, '/'-separated, "" for the root itself.

#include <optional>
#include <string>
#include <string_view>

namespace bwd {

enum class LinkFault {
    Absolute,     // an empty target, or one that starts at the system's root
    ClimbsOut,    // ".." above the tree's root
    TooManyHops,  // a chain longer than the system follows: a loop
};

// TargetOf: std::optional<std::string_view>(const std::string& path), the target of
// the link at path, or nothing where there is no link.
// Fail: [[noreturn]] void(LinkFault), which throws the caller's error.
template <class TargetOf, class Fail>
class LinkWalk {
public:
    LinkWalk(const TargetOf& targetOf, const Fail& fail) : targetOf_(targetOf), fail_(fail) {}

    // The link at linkPath, whose target is `target`.
    void check(std::string_view linkPath, std::string_view target) {
        const auto slash = linkPath.rfind('/');
        at_.assign(slash == std::string_view::npos ? std::string_view() : linkPath.substr(0, slash));
        hops_ = 0;
        follow(target, /*last=*/true);
    }

private:
    // The system gives up after about forty hops; a longer chain is a loop, or an
    // attempt to make the check slow.
    static constexpr int maxHops = 40;

    // `last`: nothing follows this target, so a link named by its final component is
    // not followed here (it is checked on its own).
    void follow(std::string_view target, bool last) {
        if (target.empty() || target.front() == '/') fail_(LinkFault::Absolute);
        std::size_t start = 0;
        while (start <= target.size()) {
            std::size_t end = target.find('/', start);
            if (end == std::string_view::npos) end = target.size();
            const std::string_view component = target.substr(start, end - start);
            const bool followed = !last || end < target.size();
            start = end + 1;
            if (component.empty() || component == ".") continue;
            if (component == "..") {
                if (at_.empty()) fail_(LinkFault::ClimbsOut);
                const auto slash = at_.rfind('/');
                at_.resize(slash == std::string::npos ? 0 : slash);
                continue;
            }
            const std::size_t length = at_.size();
            if (!at_.empty()) at_ += '/';
            at_ += component;
            if (!followed) continue;
            const std::optional<std::string_view> next = targetOf_(at_);
            if (!next) continue;
            if (++hops_ > maxHops) fail_(LinkFault::TooManyHops);
            at_.resize(length);  // a link's target starts from the folder holding it
            follow(*next, /*last=*/false);
        }
    }

    const TargetOf& targetOf_;
    const Fail& fail_;
    std::string at_;  // the folder reached so far; empty: the root
    int hops_ = 0;
};

}  // namespace bwd
