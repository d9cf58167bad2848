#pragma once

// Ed25519 key pairs of the publisher. On disk a secret key is 128 lowercase
// hexadecimal characters (the 32-byte seed followed by the 32-byte public key, as
// libsodium lays out its secret keys) and a public key 64.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace bwd {

// A secret signing key held in memory that is wiped when it goes away.
class SecretKey {
public:
    static constexpr std::size_t size = 64;

    SecretKey() = default;
    ~SecretKey();
    SecretKey(const SecretKey& other) = default;
    SecretKey& operator=(const SecretKey& other) = default;

    // A fresh random key pair.
    static SecretKey generate();
    // Reads a secret key file; its public half must match its seed.
    static SecretKey read(const std::filesystem::path& file);

    const unsigned char* data() const { return bytes_.data(); }
    // The public key as 64 lowercase hexadecimal characters.
    std::string publicKeyHex() const;
    // The secret key file's text (without a line break).
    std::string secretHex() const;

private:
    std::array<unsigned char, size> bytes_{};
};

// Writes dir/NAME.key (created with mode 0600) and dir/NAME.pub; refuses to
// replace an existing key file. NAME is "release", or "root" for a root key.
void writeKeyPair(const std::filesystem::path& dir, const SecretKey& key, std::string_view name = "release");

// Reads a public key file (64 hexadecimal characters, surrounding white space
// ignored) and returns its text.
std::string readPublicKey(const std::filesystem::path& file);

}  // namespace bwd
