/*
 * Reads a published tree through one interface with two sources, a local folder and an HTTP
 * address, so a caller can check either in the same way. Both sources join a relative path to
 * their root, report an absent document as an empty optional, and throw when content is too large
 * or differs from its expected size or digest. The folder source asks the file system for size and
 * type before reading, while the HTTP source judges by status, transfer result and received count.
 * Downloaded content being checked is hashed as it streams, without being stored.
 */
#include "tree_reader.hpp"

#include <sys/stat.h>

#include <ostream>
#include <stdexcept>
#include <streambuf>

#include "core/locations.hpp"
#include "fs/hash.hpp"
#include "net/transfer.hpp"

namespace bwd::publish {
namespace fs = std::filesystem;

namespace {

class FolderReader : public TreeReader {
public:
    explicit FolderReader(fs::path tree) : tree_(std::move(tree)) {}

    // Uses symlink_status, which does not follow a link in the last path component, so a symbolic
    // link counts as absent even when its target is a regular file.
    std::optional<std::string> document(const std::string& relative, std::uint64_t maxBytes) override {
        const fs::path file = tree_ / relative;
        if (!fs::is_regular_file(fs::symlink_status(file))) return std::nullopt;
        if (fs::file_size(file) > maxBytes) throw std::runtime_error(file.string() + " is too large.");
        return read(file);
    }

    void checkContent(const std::string& relative, const std::string& digest, std::uint64_t bytes,
                      const std::function<void(std::uint64_t)>& onRead) override {
        const fs::path file = tree_ / relative;
        if (!fs::is_regular_file(fs::symlink_status(file)))
            throw std::runtime_error("The manifest names a missing blob: " + file.string());
        // The size is compared first, so a file of the wrong length is refused without being
        // hashed.
        if (fs::file_size(file) != bytes || hashFile(file) != digest)
            throw std::runtime_error("The blob does not match its name: " + file.string());
        if (onRead) onRead(bytes);
    }

    // Errors lead to false instead of an exception. The error flag is tested last because
    // file_size sets it when it fails and clears it when it succeeds.
    bool holds(const std::string& relative, std::uint64_t bytes) override {
        std::error_code error;
        const fs::path file = tree_ / relative;
        return fs::is_regular_file(fs::symlink_status(file, error)) && fs::file_size(file, error) == bytes && !error;
    }

    std::string where(const std::string& relative) const override { return (tree_ / relative).string(); }

private:
    fs::path tree_;
};

// Hashes what it is given and keeps nothing.
class HashingBuffer : public std::streambuf {
public:
    std::string finishHex() { return hash_.finishHex(); }

protected:
    // No put area is ever set, so block writes arrive here and single characters go to overflow;
    // both must feed the same hash in order.
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        hash_.update(data, static_cast<std::size_t>(count));
        return count;
    }
    // An eof argument carries no character, so nothing is hashed, and not_eof turns it into a
    // value that reports success.
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char byte = traits_type::to_char_type(c);
        hash_.update(&byte, 1);
        return c;
    }

private:
    Sha256 hash_;
};

class HttpsReader : public TreeReader {
public:
    HttpsReader(std::string base, std::string caBundle) : base_(std::move(base)), caBundle_(std::move(caBundle)) {}

    std::optional<std::string> document(const std::string& relative, std::uint64_t maxBytes) override {
        Transfer transfer;
        transfer.caBundle = caBundle_;
        transfer.limit = maxBytes;
        const int result = fetch(where(relative), transfer, 60000);
        // A bucket that lets everyone read its objects but not list them answers a
        // missing one with 403.
        if (transfer.status == 404 || transfer.status == 403) return std::nullopt;
        // Must precede the general failure check, which would report the file as unreadable. With
        // maxBytes 1000, a failed transfer that received 1000 bytes is too large, while a
        // successful one of exactly 1000 is accepted.
        if (transfer.status == 200 && transfer.received == maxBytes && result != 0)
            throw std::runtime_error(where(relative) + " is too large.");
        if (result != 0 || transfer.status != 200) throw unreadable(relative, result, transfer.status);
        // The body is a member of a local, so without std::move it would be copied.
        return std::move(transfer.body);
    }

    void checkContent(const std::string& relative, const std::string& digest, std::uint64_t bytes,
                      const std::function<void(std::uint64_t)>& onRead) override {
        HashingBuffer hashing;
        std::ostream out(&hashing);
        Transfer transfer;
        transfer.caBundle = caBundle_;
        transfer.out = &out;
        transfer.limit = bytes;
        if (onRead) transfer.onBytes = [&](std::uint64_t done) { onRead(done); };
        const int result = fetch(where(relative), transfer, 0);
        if (transfer.status == 404 || transfer.status == 403)
            throw std::runtime_error("The manifest names a missing blob: " + where(relative));
        if (transfer.status == 200 && transfer.received == bytes && result != 0)
            throw std::runtime_error("The blob does not match its name: " + where(relative));
        if (result != 0 || transfer.status != 200) throw unreadable(relative, result, transfer.status);
        // Catches a transfer that succeeded but came up short, as well as one of the right length
        // with other bytes.
        if (transfer.received != bytes || hashing.finishHex() != digest)
            throw std::runtime_error("The blob does not match its name: " + where(relative));
        if (onRead) onRead(bytes);
    }

    // The size comes from the body itself, so the file is downloaded. The extra byte of allowance
    // lets a slightly longer file be seen: for 10 wanted bytes, an 11-byte body is returned and
    // compares unequal.
    bool holds(const std::string& relative, std::uint64_t bytes) override {
        const std::optional<std::string> data = document(relative, bytes + 1);
        return data && data->size() == bytes;
    }

    std::string where(const std::string& relative) const override { return base_ + "/" + relative; }

private:
    std::runtime_error unreadable(const std::string& relative, int result, long status) const {
        return std::runtime_error("Cannot read " + where(relative) + " (" +
                                  (status != 0 ? "HTTP " + std::to_string(status)
                                               : "transfer error " + std::to_string(result)) +
                                  ").");
    }

    std::string base_;
    std::string caBundle_;
};

}  // namespace

std::unique_ptr<TreeReader> folderReader(const fs::path& tree) { return std::make_unique<FolderReader>(tree); }

// Strips every trailing slash because where() adds its own: "tree//" becomes "tree", and "a" is
// then read from "tree/a".
std::unique_ptr<TreeReader> httpsReader(std::string base, std::string caBundle) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return std::make_unique<HttpsReader>(std::move(base), std::move(caBundle));
}

}  // namespace bwd::publish
