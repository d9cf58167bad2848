/*
 * Creates, stores and loads Ed25519 key pairs as hexadecimal text files. A SecretKey holds
 * libsodium's secret form, the seed followed by the public key, so the public half is read out of
 * it and never stored apart. Keys come from generate or read, both of which initialise libsodium
 * first, and writeKeyPair saves both halves without replacing existing files.
 */
#include "release/keys.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>

#include "core/locations.hpp"
#include "fs/atomic.hpp"
#include "platform/unique_fd.hpp"
#include "fs/hash.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

// sodium_bin2hex also writes a terminating zero, so 32 bytes need room for 65 characters; pop_back
// then leaves 64.
std::string hex(const unsigned char* bytes, std::size_t size) {
    std::string text(2 * size + 1, '\0');
    sodium_bin2hex(text.data(), text.size(), bytes, size);
    text.pop_back();
    return text;
}

// The file's text without surrounding white space; a key file ends with a line break.
std::string readTrimmed(const fs::path& file) {
    const std::string text = read(file);
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    // For "\nab\n" the first kept character is at 1 and the last at 2, so the length is 2 - 1 + 1
    // = 2.
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Writes a new file with exactly these permission bits, refusing an existing one.
void writeNew(const fs::path& file, const std::string& text, mode_t mode) {
    // O_EXCL makes the test for an existing file and the creation one step, so no other process
    // can slip a file in between.
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
        if (errno == EEXIST) throw std::runtime_error("Refusing to replace the existing key " + file.string() + ".");
        throw std::runtime_error("Cannot write " + file.string());
    }
    // The umask may have narrowed the bits; a secret key must never be wider than asked.
    if (::fchmod(fd.get(), mode) != 0) throw std::runtime_error("Cannot write " + file.string());
    std::size_t done = 0;
    // write may take only part of the text or be interrupted by a signal, so the loop carries on
    // from what was written.
    while (done < text.size()) {
        ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("Cannot write " + file.string());
        done += static_cast<std::size_t>(n);
    }
    // Write errors can surface as late as fsync or close, so both must succeed.
    if (::fsync(fd.get()) != 0 || fd.close() != 0) throw std::runtime_error("Cannot write " + file.string());
}

}  // namespace

// sodium_memzero is used because a compiler may drop a plain memset on memory about to be
// released.
SecretKey::~SecretKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

SecretKey SecretKey::generate() {
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure.
    if (sodium_init() < 0) throw std::runtime_error("Cannot initialise the cryptography library.");
    SecretKey key;
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    crypto_sign_keypair(publicKey, key.bytes_.data());
    return key;
}

SecretKey SecretKey::read(const fs::path& file) {
    if (sodium_init() < 0) throw std::runtime_error("Cannot initialise the cryptography library.");
    std::string text = readTrimmed(file);
    const std::string invalid = "Invalid secret key file " + file.string() + ".";
    if (!isLowerHex(text, 2 * size)) {
        // A rejected text may still be most of a real key, so it is overwritten before the throw.
        sodium_memzero(text.data(), text.size());
        throw std::runtime_error(invalid);
    }
    SecretKey key;
    sodium_hex2bin(key.bytes_.data(), key.bytes_.size(), text.data(), text.size(), nullptr, nullptr, nullptr);
    sodium_memzero(text.data(), text.size());

    // A key whose halves disagree would sign with one key and announce another.
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret[crypto_sign_SECRETKEYBYTES];
    // Derives the pair afresh from the seed half, so that the public half stored in the file can
    // be compared with the one the seed really gives.
    crypto_sign_seed_keypair(publicKey, secret, key.bytes_.data());
    const bool matches = sodium_memcmp(publicKey, key.bytes_.data() + crypto_sign_SEEDBYTES, sizeof publicKey) == 0;
    // Wiped before the result is acted on, so the throw below cannot skip it.
    sodium_memzero(secret, sizeof secret);
    if (!matches) throw std::runtime_error(invalid);
    return key;
}

std::string SecretKey::publicKeyHex() const {
    return hex(bytes_.data() + crypto_sign_SEEDBYTES, crypto_sign_PUBLICKEYBYTES);
}

std::string SecretKey::secretHex() const { return hex(bytes_.data(), bytes_.size()); }

// An existing public key is refused before anything is written, so a new secret never lands beside
// an old public file. writeNew refuses an existing secret itself.
void writeKeyPair(const fs::path& dir, const SecretKey& key, std::string_view name) {
    fs::create_directories(dir);
    const fs::path secret = dir / (std::string(name) + ".key");
    const fs::path pub = dir / (std::string(name) + ".pub");
    if (fs::exists(fs::symlink_status(pub)))
        throw std::runtime_error("Refusing to replace the existing key " + pub.string() + ".");
    std::string text = key.secretHex() + "\n";
    // The catch lets the secret text be overwritten on failure too, and the original error still
    // reaches the caller.
    try {
        writeNew(secret, text, 0600);
    } catch (...) {
        sodium_memzero(text.data(), text.size());
        throw;
    }
    sodium_memzero(text.data(), text.size());
    writeNew(pub, key.publicKeyHex() + "\n", 0644);
    syncDirectory(dir);
}

// Checks only the form, 64 lowercase hexadecimal characters; an empty file fails by its length.
std::string readPublicKey(const fs::path& file) {
    std::string text = readTrimmed(file);
    if (!isLowerHex(text, crypto_sign_PUBLICKEYBYTES * 2))
        throw std::runtime_error("Invalid public key file " + file.string() + ".");
    return text;
}

}  // namespace bwd
