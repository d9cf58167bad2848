/*
 * Keeps a small text file that maps object keys to ETags, so that a later push can recognise
 * objects in a listing. The constructor loads it, matches() and set() work on the map under one
 * mutex, and only save() writes it back. Entries set without a later save() are lost.
 */
#include "push_record.hpp"

#include <sstream>

#include "core/locations.hpp"
#include "fs/atomic.hpp"
#include "fs/hash.hpp"

namespace bwd::publish {
namespace fs = std::filesystem;

namespace {

// An ETag without the quotes that some answers carry and others do not.
std::string bare(const std::string& etag) {
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') return etag.substr(1, etag.size() - 2);
    return etag;
}

}  // namespace

// The file name is a hash of endpoint, bucket and prefix, so two destinations never share a
// record.
PushRecord::PushRecord(const fs::path& tree, const S3Target& target)
    : file_(tree / ".pushed" / sha256Hex(target.endpoint + "/" + target.bucket + "/" + target.prefix)) {
    std::error_code error;
    // symlink_status does not follow links: a symbolic link, like a missing file, leaves the
    // record empty.
    if (!fs::is_regular_file(fs::symlink_status(file_, error))) return;
    // "<etag> <key>" lines; anything else is skipped: the record only saves requests.
    std::istringstream lines(read(file_));
    for (std::string line; std::getline(lines, line);) {
        // Splits at the first space, so a key may itself contain spaces.
        const auto space = line.find(' ');
        if (space == std::string::npos || space == 0 || space + 1 == line.size()) continue;
        etags_[line.substr(space + 1)] = line.substr(0, space);
    }
}

bool PushRecord::matches(const std::string& key, const std::string& etag) const {
    if (etag.empty()) return false;
    std::lock_guard lock(mutex_);
    const auto found = etags_.find(key);
    return found != etags_.end() && found->second == bare(etag);
}

void PushRecord::set(const std::string& key, const std::string& etag) {
    // A newline in a key would break the line format.
    if (etag.empty() || key.find('\n') != std::string::npos) return;
    std::lock_guard lock(mutex_);
    etags_[key] = bare(etag);
}

void PushRecord::save() const {
    std::string text;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, etag] : etags_) text += etag + " " + key + "\n";
    }
    fs::create_directories(file_.parent_path());
    atomicWrite(file_, text);
}

}  // namespace bwd::publish
