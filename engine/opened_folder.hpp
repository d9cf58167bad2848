#pragma once

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

namespace bwd {

// Opens a folder for its owner while the engine changes an entry inside it (a
// release may ship read-only folders) and restores its bits when it goes out of
// scope: no bits change for good.
class OpenedFolder {
public:
    explicit OpenedFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
        if (::access(folder_.c_str(), W_OK | X_OK) == 0) return;
        bits_ = std::filesystem::symlink_status(folder_).permissions();
        std::filesystem::permissions(folder_, std::filesystem::perms::owner_write | std::filesystem::perms::owner_exec,
                                     std::filesystem::perm_options::add);
    }
    ~OpenedFolder() {
        if (!bits_) return;
        std::error_code ignored;  // the next check reports bits that stayed open
        std::filesystem::permissions(folder_, *bits_, std::filesystem::perm_options::replace, ignored);
    }
    OpenedFolder(const OpenedFolder&) = delete;
    OpenedFolder& operator=(const OpenedFolder&) = delete;

private:
    std::filesystem::path folder_;
    std::optional<std::filesystem::perms> bits_;
};

}  // namespace bwd
