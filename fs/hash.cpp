#include "fs/hash.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "fs/fd.hpp"

namespace bwd {

struct Sha256::Context {
    EVP_MD_CTX* md = nullptr;
    ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    context_->md = EVP_MD_CTX_new();
    if (!context_->md || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("Cannot start SHA-256.");
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
    if (size != 0 && EVP_DigestUpdate(context_->md, data, size) != 1) throw std::runtime_error("Cannot compute SHA-256.");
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
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw std::runtime_error("Cannot read " + file.string());
    return hashOpenFile(fd.get(), file, progress);
}

std::string hashOpenFile(int fd, const std::filesystem::path& file, const TextProgress& progress) {
    constexpr std::size_t chunkSize = 262144;
    constexpr unsigned chunksPerReport = 16;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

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
