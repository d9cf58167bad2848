#include "store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "fs/chunks.hpp"
#include "fs/each_file.hpp"
#include "platform/unique_fd.hpp"
#include "fs/hash.hpp"
#include "fs/zstd.hpp"
#include "pending_file.hpp"
#include "progress.hpp"

namespace bwd::publish {
namespace fs = std::filesystem;

namespace {

// How one content travels, as the manifest will say.
struct Form {
    std::optional<StoredBlob> zstd;
    std::vector<Chunk> chunks;
};

// Counts shared by the workers.
struct Tally {
    std::atomic<std::size_t> newBlobs{0};
    std::atomic<std::size_t> keptBlobs{0};
    std::atomic<std::uint64_t> storedBytes{0};
    std::atomic<std::uint64_t> readBytes{0};
};

// A blob already under its name counts only once its bytes prove to be that name:
// a damaged one (a crash before the flush, a bad disk) is written again.
bool blobInPlace(const fs::path& blob, std::uint64_t bytes) {
    struct stat info {};
    if (::lstat(blob.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != bytes)
        return false;
    return hashFile(blob) == blob.filename().string();
}

void writeBlob(const fs::path& blob, std::string_view bytes, Tally& tally) {
    tally.storedBytes += bytes.size();
    if (blobInPlace(blob, bytes.size())) {
        ++tally.keptBlobs;
        return;
    }
    PendingFile out(blob);
    writeAll(out.fd(), bytes.data(), bytes.size(), blob);
    out.commit(false);
    ++tally.newBlobs;
}

std::string compress(std::string_view bytes) {
    std::string packed;
    ZstdEncoder encoder(compressionLevel, bytes.size(),
                        [&packed](const char* data, std::size_t size) { packed.append(data, size); });
    packed.reserve(ZSTD_compressBound(bytes.size()));
    encoder.add(bytes.data(), bytes.size());
    encoder.finish();
    return packed;
}

// Stores `bytes` (whose digest is `digest`) as a plain or a compressed blob and
// returns the compressed form when that is the one.
std::optional<StoredBlob> storeBytes(std::string_view bytes, const std::string& digest, const fs::path& blobs,
                                     bool mayCompress, Tally& tally) {
    if (mayCompress) {
        std::string packed = compress(bytes);
        if (worthCompressing(bytes.size(), packed.size())) {
            StoredBlob blob{sha256Hex(packed), packed.size()};
            writeBlob(blobs / blob.sha256, packed, tally);
            return blob;
        }
    }
    writeBlob(blobs / digest, bytes, tally);
    return std::nullopt;
}

std::string readWhole(const fs::path& file, std::uint64_t bytes) {
    const UniqueFd in(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) throw std::runtime_error("Cannot read " + file.string());
    std::string data(static_cast<std::size_t>(bytes) + 1, '\0');  // one more, to see a grown file
    std::size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = ::read(in.get(), data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("Cannot finish reading " + file.string());
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    return data;
}

[[noreturn]] void changed(const fs::path& file) {
    throw std::runtime_error(file.string() + " changed while it was published; publish again.");
}

Form storeContent(const fs::path& file, const ManifestEntry& entry, const fs::path& blobs, bool mayCompress,
                  Tally& tally, const std::function<void()>& step) {
    Form form;
    if (entry.bytes < chunkedFrom) {
        const std::string data = readWhole(file, entry.bytes);
        if (data.size() != entry.bytes || sha256Hex(data) != entry.sha256) changed(file);
        form.zstd = storeBytes(data, entry.sha256, blobs, mayCompress, tally);
        tally.readBytes += data.size();
        step();
        return form;
    }
    Sha256 whole;
    std::uint64_t total = 0;
    eachChunk(file, [&](std::uint64_t, std::string_view bytes) {
        whole.update(bytes);
        total += bytes.size();
        Chunk chunk{sha256Hex(bytes), bytes.size(), std::nullopt};
        chunk.zstd = storeBytes(bytes, chunk.sha256, blobs, mayCompress, tally);
        form.chunks.push_back(std::move(chunk));
        tally.readBytes += bytes.size();
        step();
    });
    if (total != entry.bytes || whole.finishHex() != entry.sha256) changed(file);
    return form;
}

// The blobs of a form the previous release gave a content, when each is in place.
bool formInPlace(const Form& form, const ManifestEntry& entry, const fs::path& blobs) {
    if (form.zstd) return blobInPlace(blobs / form.zstd->sha256, form.zstd->bytes);
    if (form.chunks.empty()) return blobInPlace(blobs / entry.sha256, entry.bytes);
    for (const Chunk& chunk : form.chunks) {
        const bool present = chunk.zstd ? blobInPlace(blobs / chunk.zstd->sha256, chunk.zstd->bytes)
                                        : blobInPlace(blobs / chunk.sha256, chunk.bytes);
        if (!present) return false;
    }
    return true;
}

std::uint64_t formBytes(const Form& form, const ManifestEntry& entry) {
    if (form.zstd) return form.zstd->bytes;
    if (form.chunks.empty()) return entry.bytes;
    std::uint64_t bytes = 0;
    for (const Chunk& chunk : form.chunks) bytes += chunk.zstd ? chunk.zstd->bytes : chunk.bytes;
    return bytes;
}

}  // namespace

bool worthCompressing(std::uint64_t plain, std::uint64_t compressed) { return compressed < plain - plain / 32; }

Stored storeContents(const fs::path& app, std::vector<ManifestEntry>& entries, const fs::path& blobs,
                     const std::vector<ManifestEntry>& previous, std::string_view exempt) {
    // The previous release's forms, by content. A content it stored plain for its
    // size is stored plain again: only the forms of compressed or chunked contents
    // are worth looking up.
    std::unordered_map<std::string, const ManifestEntry*> before;
    for (const ManifestEntry& entry : previous) {
        if (entry.type == EntryType::File && (entry.zstd || !entry.chunks.empty())) before.emplace(entry.sha256, &entry);
    }

    // One job per distinct content; the form it gets goes to every entry holding it.
    std::map<std::string, std::size_t> firstOf;
    std::vector<std::size_t> jobs;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].type != EntryType::File) continue;
        if (firstOf.emplace(entries[i].sha256, i).second) jobs.push_back(i);
    }
    std::uint64_t total = 0;
    for (const std::size_t i : jobs) total += entries[i].bytes;

    std::vector<Form> forms(entries.size());
    Tally tally;
    {
        ConsoleProgress progress("Storing blobs");
        forEachFile(
            jobs.size(),
            [&](std::size_t k, const std::function<void()>& step) {
                const ManifestEntry& entry = entries[jobs[k]];
                if (const auto found = before.find(entry.sha256); found != before.end()) {
                    Form kept{found->second->zstd, found->second->chunks};
                    if (formInPlace(kept, entry, blobs)) {
                        tally.keptBlobs += kept.chunks.empty() ? 1 : kept.chunks.size();
                        tally.storedBytes += formBytes(kept, entry);
                        tally.readBytes += entry.bytes;
                        forms[jobs[k]] = std::move(kept);
                        return;
                    }
                }
                forms[jobs[k]] = storeContent(app / entry.path, entry, blobs, entry.path != exempt, tally, step);
            },
            [&](const std::string&) { progress.update(tally.readBytes.load(), total); },
            [](std::size_t) { return std::string(); }, {});
        progress.finish();
    }
    for (ManifestEntry& entry : entries) {
        if (entry.type != EntryType::File) continue;
        const Form& form = forms[firstOf.at(entry.sha256)];
        entry.zstd = form.zstd;
        entry.chunks = form.chunks;
    }
    return {tally.newBlobs.load(), tally.keptBlobs.load(), tally.storedBytes.load()};
}

}  // namespace bwd::publish
