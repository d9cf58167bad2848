#pragma once

// What earlier pushes of a tree left in one store: each object's key and the ETag
// the store gave it when the push sent it, or when a push found it holding the
// right digest. An object the bucket's listing shows with that ETag is known
// without a request of its own; any other is asked for its recorded digest. Kept
// in the tree (TREE/.pushed/), one file per store and prefix; a lost record costs
// the next push only those requests.

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "s3_client.hpp"

namespace bwd::publish {

class PushRecord {
public:
    PushRecord(const std::filesystem::path& tree, const S3Target& target);

    // Whether `etag` is the one recorded for `key` (quotes aside); false when none is.
    bool matches(const std::string& key, const std::string& etag) const;
    // May be called from many threads at once.
    void set(const std::string& key, const std::string& etag);
    // Writes the record atomically.
    void save() const;

private:
    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> etags_;
};

}  // namespace bwd::publish
