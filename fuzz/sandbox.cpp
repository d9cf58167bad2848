#include "sandbox.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace bwd::fuzzing {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", message.c_str());
    std::abort();
}

// Whether the link's target, applied to the folder that holds the link, stays within
// top. Links met on the way are followed as the system would follow them, so a link
// in the middle of a path ("a/here/../..") is judged by where it really leads; what
// does not exist yet is judged by its text, as it would be once created.
bool staysInside(const fs::path& top, const fs::path& link, const fs::path& target) {
    std::vector<fs::path> at;
    for (const auto& part : link.parent_path().lexically_relative(top))
        if (part != "." && !part.empty()) at.push_back(part);
    int hops = 0;
    std::vector<fs::path> pending;  // components still to walk, last one first
    auto push = [&](const fs::path& text) {
        std::vector<fs::path> parts(text.begin(), text.end());
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    };
    if (target.is_absolute()) return false;
    push(target);
    while (!pending.empty()) {
        const fs::path part = pending.back();
        pending.pop_back();
        if (part == "." || part.empty()) continue;
        if (part == "..") {
            if (at.empty()) return false;
            at.pop_back();
            continue;
        }
        fs::path here = top;
        for (const auto& step : at) here /= step;
        here /= part;
        std::error_code error;
        if (fs::is_symlink(fs::symlink_status(here, error))) {
            if (++hops > 40) return true;  // a loop leads nowhere, so not out either
            const fs::path next = fs::read_symlink(here, error);
            if (error || next.is_absolute()) return false;
            push(next);
            continue;
        }
        at.push_back(part);
    }
    return true;
}

}  // namespace

const fs::path& sandbox() {
    static const fs::path folder = [] {
        std::string pattern = (fs::temp_directory_path() / "bwd-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) fail("cannot make a sandbox");
        return fs::path(pattern);
    }();
    return folder;
}

const fs::path& emptySandbox() {
    const fs::path& folder = sandbox();
    std::error_code error;
    // Inputs may leave folders without permissions; take them back before removing.
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_directory(error) && !it->is_symlink(error))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
    }
    for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
    return folder;
}

std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

void expectOnly(const fs::path& folder, const std::set<std::string>& allowed, const char* what) {
    for (const auto& name : namesIn(folder))
        if (!allowed.contains(name)) fail(std::string(what) + ": unexpected " + (folder / name).string());
}

void expectContained(const fs::path& top) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(top, error))) return;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        const auto status = it->symlink_status();
        if (fs::is_symlink(status)) {
            const fs::path target = fs::read_symlink(it->path());
            if (!staysInside(top, it->path(), target))
                fail("link " + it->path().string() + " -> " + target.string() + " leads out of " + top.string());
        } else if (!fs::is_directory(status) && !fs::is_regular_file(status)) {
            fail("special file " + it->path().string());
        }
    }
}

std::string withSandboxPath(std::string text) {
    const std::string marker = "@HERE@";
    const std::string here = sandbox().string();
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + here.size()))
        text.replace(at, marker.size(), here);
    return text;
}

}  // namespace bwd::fuzzing
