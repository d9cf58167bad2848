#pragma once

// Whether the symbolic links of an app stay inside it, judged from their texts.
//
// A link is judged by walking its target component by component from the folder
// that holds it, through every other link of the app met on the way, never by
// asking the file system where a path lands: a link that points at nothing now may
// point at the player's files once the app sits in its final, shallower place.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bwd {

class AppLinks {
public:
    // A link at `path` ("/"-separated, below the app root) with the text `target`.
    void add(std::string_view path, std::string_view target);
    // Throws "The installer contains an escaping link." for an empty or absolute
    // target, one that climbs above the app root at any step, and a chain of links
    // too long to be anything but a loop.
    void check() const;

private:
    // Every link as added, each judged on its own.
    std::vector<std::pair<std::string, std::string>> links_;
    // The targets by case-folded path, for the walk: the player's disk usually
    // ignores case, so "contents/link" and "Contents/Link" name the same link there.
    std::map<std::string, std::string> targets_;
};

}  // namespace bwd
