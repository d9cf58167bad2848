#pragma once

// The release manifest: the signed inventory of every entry of a game app. A
// manifest that passed `validate` may be trusted downstream: every path in it is a
// safe relative path, every field is well-formed, and every ancestor folder is listed.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/hash.hpp"

namespace bwd {

// Most entries a manifest may list.
inline constexpr std::size_t maxManifestEntries = 500000;
// Largest signed manifest envelope the service may send (64 MiB).
inline constexpr std::uint64_t maxManifestBytes = 67108864;

// The manifest formats this launcher reads: 1 lists every file as one blob of its own
// bytes; 2 may also store a content compressed (`zstd`) or as chunks (`chunks`). A
// launcher that knows only 1 refuses a channel or manifest of 2 as incompatible.
inline constexpr int plainFormat = 1;
inline constexpr int storedFormat = 2;

enum class EntryType { File, Directory, Symlink };

// A blob of the update service that holds a content in another form than its own
// bytes: named, like every blob, by the SHA-256 of its bytes, and `bytes` long.
struct StoredBlob {
    std::string sha256;
    std::uint64_t bytes = 0;

    bool operator==(const StoredBlob&) const = default;
};

// A piece of a large file: `bytes` of it with the SHA-256 `sha256`, a content of its
// own in the download cache, fetched as its own blob or, with `zstd`, compressed.
struct Chunk {
    std::string sha256;
    std::uint64_t bytes = 0;
    std::optional<StoredBlob> zstd;

    bool operator==(const Chunk&) const = default;
};

// One entry of a manifest's `files`, in typed form. `sha256` and `bytes` belong to
// files, `target` to symbolic links; the others leave them empty or zero.
//
// How a file's content travels: by default as the blob named `sha256`; with `zstd`
// as that blob compressed with zstd; with `chunks` as the concatenation of its
// chunks, in order. Whatever travels, the file is placed only once its whole bytes
// hash to `sha256`.
struct ManifestEntry {
    std::string path;
    EntryType type = EntryType::File;
    std::uint32_t mode = 0;
    std::string sha256;
    std::uint64_t bytes = 0;
    std::string target;
    std::optional<StoredBlob> zstd;
    std::vector<Chunk> chunks;

    bool operator==(const ManifestEntry&) const = default;
    // The same file, whatever form its content travels in.
    bool sameFile(const ManifestEntry& other) const {
        return path == other.path && type == other.type && mode == other.mode && sha256 == other.sha256 &&
               bytes == other.bytes && target == other.target;
    }
};

// The blobs a file entry's content travels in, as the service names them: its own,
// its compressed one, or those of its chunks in order.
std::vector<StoredBlob> blobsOf(const ManifestEntry& entry);

// Throws on the first rule of the manifest format that the document breaks, with
// the sentence the user sees; returns when the document is safe to act on.
void validate(const nlohmann::json& manifest, std::string_view platform, std::string_view architecture);

// The typed form of one entry, and of every entry, of a manifest that passed
// `validate` (on anything else the JSON reader's errors propagate).
ManifestEntry readEntry(const nlohmann::json& entry);
std::vector<ManifestEntry> manifestEntries(const nlohmann::json& manifest);

// The JSON form of an entry, as a manifest's `files` lists it.
nlohmann::json entryJson(const ManifestEntry& entry);
// The same taking the entry's texts over instead of copying them.
nlohmann::json entryJson(ManifestEntry&& entry);
nlohmann::json filesJson(const std::vector<ManifestEntry>& entries);

// A manifest in typed form: the members of the document but `files` as JSON, and
// the entries of `files` in their order.
struct ReleaseManifest {
    nlohmann::json header;
    std::vector<ManifestEntry> files;

    // The whole document as JSON, for readers that still look entries up by name.
    // Members of entries that no rule reads are not kept, and permission bits are
    // whole numbers. Consumes the typed entries to spare a second copy of them.
    nlohmann::json toJson() &&;
};

// The same judgement of a manifest already in typed form, as a publisher holds it:
// `header` as the document's members but `files`.
void validate(const ReleaseManifest& manifest, std::string_view platform, std::string_view architecture);

// Parses manifest text and checks it in one pass, never holding the entries as a
// JSON tree. Accepts and refuses exactly what `json::parse` then `validate` would,
// with the same errors in the same order.
ReleaseManifest readManifest(std::string_view text, std::string_view platform, std::string_view architecture);

// Checks a manifest envelope as received against the channel document that named
// it: digest, signature (with `key`, hexadecimal), `validate`, the members shared
// with the channel and the game executable. Returns the manifest. Takes the body
// by value so that its memory can go before the manifest is parsed.
nlohmann::json verifiedManifest(std::string body, const nlohmann::json& channel, std::string_view key);
// The same in typed form.
ReleaseManifest verifiedReleaseManifest(std::string body, const nlohmann::json& channel, std::string_view key);
// The same accepting a signature by any of the delegated release keys.
struct ReleaseKeys;
ReleaseManifest verifiedReleaseManifest(std::string body, const nlohmann::json& channel, const ReleaseKeys& keys);

// A manifest travels compressed: beside each signed manifest `<digest>` the service
// holds `<digest>.zst`, the same bytes as one zstd frame (a game's manifest is mostly
// paths and hexadecimal digests and shrinks to about a fifth). The digest and the
// signature are checked on the decoded bytes, so the compressed form needs no name
// of its own; launchers that know only the plain form go on reading it.
inline constexpr std::string_view compressedManifestSuffix = ".zst";

// The signed manifest envelope that `packed` (a manifest's compressed form) holds;
// none when it is not whole zstd data or would decode to more than
// `maxManifestBytes`. Bounded like every blob: a hostile frame costs at most that.
std::optional<std::string> decodedManifest(std::string_view packed);
// The compressed form of a signed manifest envelope, as the publisher stores it.
std::string compressedManifest(std::string_view envelope);

// Fetches the manifest named by a checked channel document from the update service
// and returns it verified (with the release keys the channel's check trusted) and
// validated, in typed form. It asks for the compressed form first and for the
// plain one only when the service has none (404): a tree published before
// manifests were compressed.
ReleaseManifest fetchManifest(const nlohmann::json& channel, const TextProgress& progress);
// The same from another service, as tools and tests publish to their own.
ReleaseManifest fetchManifest(std::string_view serviceUrl, const nlohmann::json& channel, const TextProgress& progress);

}  // namespace bwd
