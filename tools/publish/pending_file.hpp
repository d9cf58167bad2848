#pragma once

#include <filesystem>
#include <string>

#include "platform/unique_fd.hpp"

namespace bwd::publish {

// Writes all of `data` to `fd`, or throws "Cannot write <file>".
void writeAll(int fd, const char* data, std::size_t size, const std::filesystem::path& file);

// A temporary file beside target, made world-readable (the tree is served as it is)
// and renamed over target once its bytes are durable, or, for `commit(false)`, at
// once: for the many blobs of a release, which one flush of the file system makes
// durable before anything names them (a blob damaged by a crash before that flush
// fails its hash at the next publication and is written again). The caller flushes
// the folder.
class PendingFile {
public:
    explicit PendingFile(const std::filesystem::path& target);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    int fd() const { return fd_.get(); }
    void commit(bool flush = true);

private:
    std::filesystem::path target_;
    std::filesystem::path temporary_;
    UniqueFd fd_;
};

// `text` as the whole file `target`, through a PendingFile.
void writePublished(const std::filesystem::path& target, const std::string& text);

}  // namespace bwd::publish
