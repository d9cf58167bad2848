#pragma once

// A published tree as `verify` reads it: a folder on this computer, or the same
// tree served over HTTPS (the local update service, an object store's bucket, an
// edge in front of it), read through the launcher's own HTTP layer.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace bwd::publish {

class TreeReader {
public:
    virtual ~TreeReader() = default;

    // The file at `relative` (a path inside the tree), none when there is none.
    // Throws when it is larger than `maxBytes`.
    virtual std::optional<std::string> document(const std::string& relative, std::uint64_t maxBytes) = 0;
    // Throws unless the file at `relative` holds exactly `bytes` bytes with the
    // SHA-256 `digest`; `read` hears the bytes as they are checked.
    virtual void checkContent(const std::string& relative, const std::string& digest, std::uint64_t bytes,
                              const std::function<void(std::uint64_t)>& read) = 0;
    // Whether the file at `relative` is there with exactly `bytes` bytes, without
    // reading it where the tree allows.
    virtual bool holds(const std::string& relative, std::uint64_t bytes) = 0;
    // The file's place for messages: a path or an address.
    virtual std::string where(const std::string& relative) const = 0;
};

std::unique_ptr<TreeReader> folderReader(const std::filesystem::path& tree);
// `base` an https:// address of the tree's root without trailing slash;
// `caBundle` the CA to trust, empty for the one this build trusts.
std::unique_ptr<TreeReader> httpsReader(std::string base, std::string caBundle);

}  // namespace bwd::publish
