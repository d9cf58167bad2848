#include "fs/hash.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>

#include "fs/safe_open.hpp"
#include "platform/unique_fd.hpp"

namespace bwd {

struct Sha256::Context {
    EVP_MD_CTX* md = nullptr;
    ~Context() { EVP_MD_CTX_free(md); }
};

namespace {

// Fetched once: an implicit fetch by every new context looks the algorithm up in
// the library's shared tables under a lock, which costs more than hashing a small
// file and makes hashing threads wait for each other.
const EVP_MD* sha256Algorithm() {
    static const EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return algorithm;
}

std::atomic<std::uint64_t> hashedSoFar{0};

}  // namespace

std::uint64_t bytesHashed() { return hashedSoFar.load(std::memory_order_relaxed); }

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    context_->md = EVP_MD_CTX_new();
    if (!sha256Algorithm() || !context_->md || EVP_DigestInit_ex(context_->md, sha256Algorithm(), nullptr) != 1)
        throw std::runtime_error("Cannot start SHA-256.");
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
    if (size != 0 && EVP_DigestUpdate(context_->md, data, size) != 1) throw std::runtime_error("Cannot compute SHA-256.");
    hashedSoFar.fetch_add(size, std::memory_order_relaxed);
}

std::string Sha256::finishHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->md, digest, &length) != 1 || length != 32)
        throw std::runtime_error("Cannot compute SHA-256.");
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex(64, '0');
    for (unsigned i = 0; i < 32; ++i) {
        hex[2 * i] = digits[digest[i] >> 4];
        hex[2 * i + 1] = digits[digest[i] & 15];
    }
    return hex;
}

std::string sha256Hex(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.finishHex();
}

std::string hashFile(const std::filesystem::path& file, const TextProgress& progress) {
    // The files hashed are the player's as often as ours: a FIFO put in a file's
    // place must fail the hash, not hang it.
    const UniqueFd fd = openRegularFile(file, AtLink::Follow);
    if (!fd) throw std::runtime_error("Cannot read " + file.string());
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return hashOpenFile(fd.get(), file, progress);
}

std::string hashOpenFile(int fd, const std::filesystem::path& file, const TextProgress& progress) {
    constexpr std::size_t chunkSize = 262144;
    constexpr unsigned chunksPerReport = 16;

    Sha256 hash;
    // One buffer per thread for the life of the thread: staging hashes tens of
    // thousands of small files, and a fresh 256 KiB buffer each (allocated and zeroed)
    // would cost more than hashing them.
    thread_local const std::unique_ptr<unsigned char[]> buffer(new unsigned char[chunkSize]);
    std::uint64_t chunks = 0;
    while (true) {
        // Fill the whole chunk, so that progress counts 256 KiB chunks as a stream would.
        std::size_t filled = 0;
        bool end = false;
        while (filled < chunkSize) {
            ssize_t n = ::read(fd, buffer.get() + filled, chunkSize - filled);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::runtime_error("Cannot finish reading " + file.string());
            if (n == 0) {
                end = true;
                break;
            }
            filled += static_cast<std::size_t>(n);
        }
        hash.update(buffer.get(), filled);
        if (filled > 0 && progress && ++chunks % chunksPerReport == 0) progress("Checking installed files...");
        if (end) break;
    }
    return hash.finishHex();
}

bool isLowerHex(std::string_view text, std::size_t length) {
    if (text.size() != length) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace bwd
