#pragma once

// The signed seal of a game app: "Contents/_CodeSignature/seal", a signed envelope
// whose payload lists every entry of the app outside "Contents/_CodeSignature" in
// the manifest's `files` form. It stands in for the platform's code signature.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/hash.hpp"
#include "release/envelope.hpp"
#include "release/keys.hpp"
#include "release/manifest.hpp"

namespace bwd {

// The seal's place inside an app, and the folder that holds it.
inline constexpr std::string_view sealFolder = "Contents/_CodeSignature";
inline constexpr std::string_view sealPath = "Contents/_CodeSignature/seal";
// The version of the seal's format, its member "schema".
inline constexpr int sealSchema = 1;

// Describes the app as it is now and writes its seal, signed with key. The app must
// have a "Contents" folder. progress hears about long hashing.
void writeSeal(const std::filesystem::path& app, const SecretKey& key, const TextProgress& progress = {});
// The same from an inventory already made: `listTree(app, sealFolder)` with digests.
void writeSeal(const std::filesystem::path& app, const SecretKey& key, const std::vector<ManifestEntry>& entries);

// The entries a seal lists, from the seal's text as written (a signed envelope) and
// the verification key (hexadecimal), read without a JSON tree of them all. Throws
// when the signature fails or the payload is not a seal as `writeSeal` writes it.
std::vector<ManifestEntry> sealEntries(std::string text, std::string_view key);
// The same accepting a seal by any of keys (sealKeys: what the launcher trusts).
std::vector<ManifestEntry> sealEntries(std::string text, const ReleaseKeys& keys);

// Checks the seal against the keys the launcher trusts for seals (sealKeys) and the app strictly against
// the seal: nothing missing, nothing added (also inside "Contents/_CodeSignature",
// which may hold only the seal), and types, sizes, digests, permission bits of files
// and folders, and link targets equal. Any difference, and any error on the way,
// throws "The updated Mac app signature is invalid.".
void verifySeal(const std::filesystem::path& app, const TextProgress& progress = {});
// The same against another verification key (hexadecimal), for tools and tests.
void verifySeal(const std::filesystem::path& app, std::string_view key, const TextProgress& progress);

// The digest of the file at an app-relative path, when it is known without
// reading the file (taken through the descriptor that wrote it, and the file
// provably unchanged since); nothing when the file has to be read.
using KnownDigest = std::function<std::optional<std::string>(const std::string& path)>;
// The same checks, taking each file's digest from `known` where it has one: the
// seal is then compared with the tree's shape and those digests, and only the
// other files are read.
void verifySeal(const std::filesystem::path& app, const TextProgress& progress, const KnownDigest& known);
void verifySeal(const std::filesystem::path& app, std::string_view key, const TextProgress& progress,
                const KnownDigest& known);

}  // namespace bwd
