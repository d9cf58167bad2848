#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "fs/progress.hpp"

namespace bwd {

using ByteProgress = std::function<void(std::uint64_t)>;

// Streaming SHA-256 (OpenSSL EVP, which uses the processor's SHA instructions).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    void update(std::string_view text) { update(text.data(), text.size()); }
    // 64 lowercase hexadecimal characters; the object cannot be used afterwards.
    std::string finishHex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// Bytes this process has put through SHA-256 so far, over every thread: what a
// benchmark divides by a tree's size to count hash passes.
std::uint64_t bytesHashed();

// SHA-256 of the bytes of a text, as 64 lowercase hexadecimal characters.
std::string sha256Hex(std::string_view bytes);

// SHA-256 of a file's bytes, read in 256 KiB chunks; progress (when set) hears
// "Checking installed files..." after every 4 MiB.
std::string hashFile(const std::filesystem::path& file, const TextProgress& progress = {});
// The same for a file already open, read from the descriptor's offset to the end;
// `file` only names it in errors.
std::string hashOpenFile(int fd, const std::filesystem::path& file, const TextProgress& progress = {});

// True when text is exactly `length` characters of 0-9 and a-f.
bool isLowerHex(std::string_view text, std::size_t length);

}  // namespace bwd
