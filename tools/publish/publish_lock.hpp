#pragma once

// The lock that serialises the writers of one tree's updates folder: two
// publications at once would hand out the same sequence, and a prune beside a
// publication could remove a blob it has just stored.

#include <filesystem>

#include "platform/unique_fd.hpp"

namespace bwd::publish {

class PublishLock {
public:
    // Takes the lock on `folder` (TREE/updates) or throws "Another publication into
    // FOLDER is running."; it is held until the destructor.
    explicit PublishLock(const std::filesystem::path& folder);

private:
    UniqueFd fd_;
};

}  // namespace bwd::publish
