/*
 * Names the cache payloads that make up a file, and builds the file from them. payloadsOf gives
 * the downloads to make; placeContent then links or copies a whole cached file, or has assemble
 * join the chunks in manifest order. Both rely on the same naming, a content's digest below the
 * cache folder, so the payloads must be there before placement, except chunks that `found` can
 * supply. The result's digest is computed here but compared with the entry by the caller.
 */
#include "engine/payloads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "engine/contents.hpp"
#include "fs/hash.hpp"
#include "fs/safe_open.hpp"
#include "platform/unique_fd.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

PendingDownload payload(const std::string& digest, std::uint64_t bytes, const std::optional<StoredBlob>& zstd,
                        const fs::path& cache) {
    PendingDownload item{digest, bytes, cache / digest};
    if (zstd) {
        item.zstdDigest = zstd->sha256;
        item.zstdSize = zstd->bytes;
    }
    return item;
}

// Takes its reason from errno, so nothing that may change errno can come between the failing call
// and this one.
[[noreturn]] void assemblyFailed(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// The file `to`, made of the chunks of `entry` read from the cache or the ranges
// found for them, hashed as it is written.
PlacedFile assemble(const ManifestEntry& entry, const fs::path& cache,
                    const std::function<const ChunkSource*(const std::string&)>& found, const fs::path& to,
                    const std::function<void()>& step) {
    // O_EXCL makes an existing entry at `to` an error. The bits stay 0600 until the content is
    // complete.
    UniqueFd target(::open(to.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!target) assemblyFailed("cannot create file", to);
    Sha256 hash;
    std::vector<char> buffer(std::size_t{1} << 20);
    std::uint64_t sinceStep = 0;
    for (const Chunk& chunk : entry.chunks) {
        fs::path from = cache / chunk.sha256;
        std::uint64_t offset = 0;
        struct stat info {};
        // Tests only type and size; wrong bytes of the right length show in the digest of the
        // whole file.
        const bool cached = ::lstat(from.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                            static_cast<std::uint64_t>(info.st_size) == chunk.bytes;
        if (!cached) {
            const ChunkSource* source = found ? found(chunk.sha256) : nullptr;
            if (!source) throw SourceChanged("A chunk left the cache: " + from.string());
            from = source->file;
            offset = source->offset;
        }
        // An installed file is the player's: it may have become a FIFO or a link
        // since the plan read it. Only a disk's failure is a disk error; anything
        // else is a source that is no longer what the plan found.
        const UniqueFd in = openRegularFile(from, AtLink::Refuse);
        if (!in) {
            if (errno == EIO) assemblyFailed("cannot read chunk", from);
            throw SourceChanged("A chunk's source changed: " + from.string());
        }
        for (std::uint64_t left = chunk.bytes; left > 0;) {
            // Stays within the chunk, because an installed source may go on after it: a chunk of
            // 2.5 MiB is asked for as 1, 1 and 0.5 MiB when reads come back full.
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
            const ssize_t n = ::pread(in.get(), buffer.data(), want, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) assemblyFailed("cannot read chunk", from);
            if (n == 0) throw SourceChanged("A chunk's source is shorter than when it was found: " + from.string());
            hash.update(buffer.data(), static_cast<std::size_t>(n));
            for (std::size_t written = 0; written < static_cast<std::size_t>(n);) {
                const ssize_t w = ::write(target.get(), buffer.data() + written, static_cast<std::size_t>(n) - written);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    // A write that returns 0 sets no errno, so the exception is given a definite
                    // reason.
                    if (w == 0) errno = ENOSPC;
                    assemblyFailed("cannot write file", to);
                }
                written += static_cast<std::size_t>(w);
            }
            offset += static_cast<std::uint64_t>(n);
            left -= static_cast<std::uint64_t>(n);
            sinceStep += static_cast<std::uint64_t>(n);
            // The count carries over from chunk to chunk: with full 1 MiB reads, a 10 MiB file
            // calls step after 4 and 8 MiB.
            if (sinceStep >= (std::uint64_t{4} << 20)) {
                sinceStep = 0;
                if (step) step();
            }
        }
    }
    // Sets the listed bits exactly, whatever the umask is.
    if (::fchmod(target.get(), static_cast<mode_t>(entry.mode)) != 0) assemblyFailed("cannot set file bits", to);
    struct stat info {};
    // Read after the last write and the fchmod, since both move the change time that the stamp
    // holds.
    if (::fstat(target.get(), &info) != 0) assemblyFailed("cannot read file", to);
    PlacedFile placed;
    placed.sha256 = hash.finishHex();
    placed.bytes = static_cast<std::uint64_t>(info.st_size);
    placed.device = static_cast<std::uint64_t>(info.st_dev);
    placed.inode = static_cast<std::uint64_t>(info.st_ino);
    placed.stamp = stampOf(info);
    return placed;
}

}  // namespace

std::vector<PendingDownload> payloadsOf(const ManifestEntry& entry, const fs::path& cache) {
    if (entry.chunks.empty()) return {payload(entry.sha256, entry.bytes, entry.zstd, cache)};
    std::vector<PendingDownload> items;
    items.reserve(entry.chunks.size());
    // A chunk listed twice gives two items with the same place; nothing is merged here.
    for (const Chunk& chunk : entry.chunks) items.push_back(payload(chunk.sha256, chunk.bytes, chunk.zstd, cache));
    return items;
}

PlacedFile placeContent(const ManifestEntry& entry, const fs::path& cache,
                        const std::function<const ChunkSource*(const std::string&)>& found, const fs::path& to,
                        bool link, const std::function<void()>& step) {
    // Chunked content is written anew, so `link` has no effect on it.
    if (!entry.chunks.empty()) return assemble(entry, cache, found, to, step);
    const fs::path from = cache / entry.sha256;
    if (link) {
        // An empty result is not a failure: the copy below takes over.
        if (std::optional<PlacedFile> linked = placeLink(from, to, entry.mode, step)) return *linked;
    }
    return placeCopy(from, to, entry.mode, step);
}

}  // namespace bwd
