#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fs/hash.hpp"
#include "net/download.hpp"

namespace bwd {

class Lock;

// The per-user, content-addressed store every download lands in first: the user
// updater folder + "Downloads". Names inside: digest (a verified blob), digest +
// ".part" (its partial download), digest + ".zst" (its compressed form, with its
// own ".part", until decoded into digest + ".decoding", then digest), digest +
// ".installer" (the full-game image),
// ".download.lock", and name + ".importing" while an older cache is taken over.
std::filesystem::path downloadCacheDirectory();

// Locks the cache folder against other processes for as long as any holder keeps
// the returned owner. Throws "Another launcher is using the download cache. ..."
// when another process holds it, and ProtectedLocation when it cannot be written.
std::shared_ptr<Lock> lockDownloadCache(const std::filesystem::path& folder);

// True when a complete payload of exactly `size` bytes and SHA-256 `digest` is at
// `path`. A wrong one is removed (and false returned); a link or a non-regular file
// there throws "Unsafe download cache file.".
bool cachedPayload(const std::filesystem::path& path, std::uint64_t size, const std::string& digest,
                   const TextProgress& onStatus);

// `cachedPayload` for many payloads at once, one answer each in the order given,
// checked on several threads (`forEachFile`), so that a cache holding a whole game
// is checked at the disk's pace. When several payloads are unsafe, the first in
// order decides the error.
std::vector<bool> cachedPayloads(const std::vector<PendingDownload>& payloads, const TextProgress& onStatus);

// Takes a payload over from an older per-installation cache: true when a complete,
// correct `source` was copied to `target`; otherwise carries a longer partial
// download over and returns false. The source is never changed.
bool importCachedPayload(const std::filesystem::path& source, const std::filesystem::path& target,
                         std::uint64_t size, const std::string& digest, const TextProgress& onStatus);

// Bytes still to download for the payload at `path`, counting its ".part" file.
std::uint64_t pendingDownload(const std::filesystem::path& path, std::uint64_t size);
// The room a payload still needs in the cache: for a compressed one, what is left of
// its compressed blob and the whole content it decodes into.
std::uint64_t pendingDownload(const PendingDownload& payload);

// A content the installed game holds whole: its digest and the installed file.
struct InstalledContent {
    std::string sha256;
    std::filesystem::path file;
};

// The cache's bound once a game is in place (installed, updated or repaired): the
// folder keeps no second copy of anything the game holds. A cached content stays
// only when it is the installed file itself (a hard link: the download was linked
// into place, so it costs no room). Everything else a launcher put there goes:
// cached chunks of assembled files (the plan cuts the installed file into chunks
// again), compressed forms, partial downloads, other releases' contents (the
// previous release lives on whole in the installation's backup), a full-game
// image. So the cache never adds to the game's size on the disk. When another
// process holds the cache (a launcher staging another installation from it)
// nothing is removed now; the next install, update or repair trims. Never throws:
// the reason a content could not be removed goes to standard error, and the work
// before it is complete either way.
void trimDownloadCache(const std::filesystem::path& folder, const std::vector<InstalledContent>& installed);

// Throws (NoSpace) unless the installation volume (holding `installParent`) and the
// cache volume (holding `folder`) each keep 64 MiB free beyond what they must receive.
void downloadSpace(const std::filesystem::path& installParent, const std::filesystem::path& folder,
                   std::uint64_t installBytes, std::uint64_t downloadBytes);

// After a disk ran full while an `work` ("update", "installation") was written:
// throws SpaceShortfall naming the volume that lacks the most room for what
// `downloadSpace` asks and by how much, measured now.
[[noreturn]] void throwSpaceShortfall(const std::filesystem::path& installParent, const std::filesystem::path& folder,
                                      std::uint64_t installBytes, std::uint64_t downloadBytes,
                                      const std::string& work);

}  // namespace bwd
