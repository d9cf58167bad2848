#pragma once

// Whether an app's tree can be installed as it is listed: no two names that the
// player's disk would take for one, and no symbolic link that leaves the app.
//
// The player's disk usually ignores letter case, so "Lib" and "lib" in one folder
// are one entry there: whichever the installation writes last wins, and a link
// judged under one spelling could land with the other's target. Such a tree is
// refused outright, as the manifest check refuses it, before any link is judged.
//
// A link is judged by walking its target component by component from the folder
// that holds it, through every other link of the app met on the way, never by
// asking the file system where a path lands: a link that points at nothing now may
// point at the player's files once the app sits in its final, shallower place.

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace bwd {

class AppTree {
public:
    // An entry that is no link (a file, a folder, a second name of a file) at `path`
    // ("/"-separated, below the app root). Throws "Duplicate update path." when the
    // tree already has an entry or a folder whose name differs from it or from one
    // of its folders at most in letter case.
    void entry(std::string_view path);
    // A link at `path` with the text `target`; the same rule for its name.
    void link(std::string_view path, std::string_view target);
    // Throws "The installer contains an escaping link." for an empty or absolute
    // target, one that climbs above the app root at any step, and a chain of links
    // too long to be anything but a loop.
    void check() const;

private:
    struct Name {
        std::string spelling;
        bool listed = false;  // an entry of its own, not only a folder on another's path
    };
    void name(std::string_view path);

    // Every name met, listed or on the way to one, by its case-folded path.
    std::unordered_map<std::string, Name> names_;
    // Every link as added, each judged on its own.
    std::vector<std::pair<std::string, std::string>> links_;
    // The targets by case-folded path, for the walk: one per name, since no two
    // names fold alike.
    std::unordered_map<std::string, std::string> targets_;
};

}  // namespace bwd
