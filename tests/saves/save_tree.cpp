/*
 * Builds save trees on disk for the seeding tests and reads them back as plain values. Paths come
 * from releaseFolder and savesFolder, times from moment, and writeFileAt joins the two in a file;
 * snapshot and listing turn the outcome into a map or a string that a test can compare with ==.
 */
#include "save_tree.hpp"

#include <set>

#include "support/temp_dir.hpp"

namespace bwd::testing {
namespace fs = std::filesystem;

std::string revision(char digit) { return std::string(40, digit); }

fs::path releaseFolder(const fs::path& support, std::string_view revision) {
    return support / "Versions" / std::string(revision);
}

fs::path savesFolder(const fs::path& support, std::string_view revision) {
    return releaseFolder(support, revision) / "Saves";
}

fs::file_time_type moment(int seconds) {
    // Static, so later calls in the process add to the same base and moment(1) stays equal to
    // moment(1). The clock is cut to whole seconds before the nanoseconds are added, so the
    // fraction is the same in each run.
    static const fs::file_time_type base =
        std::chrono::time_point_cast<std::chrono::seconds>(fs::file_time_type::clock::now() - std::chrono::hours(24 * 30)) +
        std::chrono::nanoseconds(123456789);
    return base + std::chrono::seconds(seconds);
}

void writeFileAt(const fs::path& file, std::string_view bytes, fs::file_time_type time) {
    writeFile(file, bytes);
    // Has to follow the write, which sets the modification time itself.
    fs::last_write_time(file, time);
}

std::map<std::string, TreeEntry> snapshot(const fs::path& folder) {
    std::map<std::string, TreeEntry> entries;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        TreeEntry item;
        item.type = entry.symlink_status().type();
        // A link is recorded by its target text, so a dangling one can be recorded too. Links and
        // folders keep the default time, which leaves them out of time comparisons.
        if (item.type == fs::file_type::symlink) {
            item.bytes = fs::read_symlink(entry.path()).string();
        } else if (item.type == fs::file_type::regular) {
            item.bytes = readFile(entry.path());
            item.time = fs::last_write_time(entry.path());
        }
        entries[fs::relative(entry.path(), folder).string()] = item;
    }
    return entries;
}

void PrintTo(const TreeEntry& entry, std::ostream* out) {
    *out << "{type " << static_cast<int>(entry.type) << ", " << entry.bytes.size() << " bytes, time "
         << entry.time.time_since_epoch().count() << "}";
}

std::string listing(const fs::path& folder) {
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : " ") + name;
    return text;
}

}  // namespace bwd::testing
