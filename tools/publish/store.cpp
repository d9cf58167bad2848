#include "store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "fs/chunks.hpp"
#include "fs/each_file.hpp"
#include "fs/hash.hpp"
#include "fs/zstd.hpp"
#include "pending_file.hpp"
#include "platform/unique_fd.hpp"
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
    if (::lstat(blob.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) != bytes)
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

// The forms in which the release published before stored its contents and chunks,
// by digest. Their blobs were made durable before that release's manifest named
// them (blobs, one flush, then the manifest), so a blob found under such a name
// with its size is taken as it is, unread: publishing reads each byte of the app
// once and hashes it once. Damage that comes later (a failing disk, a hand in the
// tree) is what `verify` reads every blob back for.
struct Previous {
    std::unordered_map<std::string, Form> contents;
    std::unordered_map<std::string, Chunk> chunks;
};

bool blobPresent(const fs::path& blob, std::uint64_t bytes) {
    struct stat info {};
    return ::lstat(blob.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           static_cast<std::uint64_t>(info.st_size) == bytes;
}

bool chunkPresent(const Chunk& chunk, const fs::path& blobs) {
    return chunk.zstd ? blobPresent(blobs / chunk.zstd->sha256, chunk.zstd->bytes)
                      : blobPresent(blobs / chunk.sha256, chunk.bytes);
}

// The blobs of a form the previous release gave a content, when each is in place.
bool formPresent(const Form& form, const std::string& sha256, std::uint64_t bytes, const fs::path& blobs) {
    if (form.zstd) return blobPresent(blobs / form.zstd->sha256, form.zstd->bytes);
    if (form.chunks.empty()) return blobPresent(blobs / sha256, bytes);
    for (const Chunk& chunk : form.chunks) {
        if (!chunkPresent(chunk, blobs)) return false;
    }
    return true;
}

std::uint64_t formBytes(const Form& form, std::uint64_t bytes) {
    if (form.zstd) return form.zstd->bytes;
    if (form.chunks.empty()) return bytes;
    std::uint64_t stored = 0;
    for (const Chunk& chunk : form.chunks) stored += chunk.zstd ? chunk.zstd->bytes : chunk.bytes;
    return stored;
}

// Reads the file once: its digest, and its form, kept from the previous release
// where that one stored the same bytes, stored anew otherwise.
Form storeContent(const fs::path& file, ManifestEntry& entry, const fs::path& blobs, bool mayCompress,
                  const Previous& previous, Tally& tally, const std::function<void()>& step) {
    Form form;
    if (entry.bytes < chunkedFrom) {
        const std::string data = readWhole(file, entry.bytes);
        if (data.size() != entry.bytes) changed(file);
        entry.sha256 = sha256Hex(data);
        tally.readBytes += data.size();
        const auto kept = previous.contents.find(entry.sha256);
        if (kept != previous.contents.end() && formPresent(kept->second, entry.sha256, entry.bytes, blobs)) {
            tally.keptBlobs += 1;
            tally.storedBytes += formBytes(kept->second, entry.bytes);
            form = kept->second;
        } else {
            form.zstd = storeBytes(data, entry.sha256, blobs, mayCompress, tally);
        }
        step();
        return form;
    }
    // The chunks of one large file are compressed on as many threads as there are
    // cores while the file is read on: a release whose bulk is one pack still
    // keeps every core busy. At most that many chunks wait in memory.
    const std::size_t most = std::max(1u, std::thread::hardware_concurrency());
    std::deque<std::pair<std::size_t, std::future<std::optional<StoredBlob>>>> compressing;
    const auto finishOldest = [&] {
        auto& [index, stored] = compressing.front();
        form.chunks[index].zstd = stored.get();
        compressing.pop_front();
    };
    Sha256 whole;
    std::uint64_t total = 0;
    eachChunk(file, [&](std::uint64_t, std::string_view bytes) {
        whole.update(bytes);
        total += bytes.size();
        Chunk chunk{sha256Hex(bytes), bytes.size(), std::nullopt};
        const auto kept = previous.chunks.find(chunk.sha256);
        if (kept != previous.chunks.end() && kept->second.bytes == chunk.bytes && chunkPresent(kept->second, blobs)) {
            ++tally.keptBlobs;
            tally.storedBytes += kept->second.zstd ? kept->second.zstd->bytes : chunk.bytes;
            chunk = kept->second;
        } else {
            if (compressing.size() >= most) finishOldest();
            compressing.emplace_back(form.chunks.size(), std::async(std::launch::async, [&, digest = chunk.sha256,
                                                                                         data = std::string(bytes)] {
                                         return storeBytes(data, digest, blobs, mayCompress, tally);
                                     }));
        }
        form.chunks.push_back(std::move(chunk));
        tally.readBytes += bytes.size();
        step();
    });
    while (!compressing.empty()) finishOldest();
    if (total != entry.bytes) changed(file);
    entry.sha256 = whole.finishHex();
    return form;
}

}  // namespace

bool worthCompressing(std::uint64_t plain, std::uint64_t compressed) { return compressed < plain - plain / 32; }

Stored storeContents(const fs::path& app, std::vector<ManifestEntry>& entries, const fs::path& blobs,
                     const std::vector<ManifestEntry>& previousEntries, std::string_view exempt) {
    Previous previous;
    for (const ManifestEntry& entry : previousEntries) {
        if (entry.type != EntryType::File) continue;
        previous.contents.emplace(entry.sha256, Form{entry.zstd, entry.chunks});
        for (const Chunk& chunk : entry.chunks) previous.chunks.emplace(chunk.sha256, chunk);
    }

    // One job per file, the largest first, so that a large file does not start last
    // and leave the other cores idle at the end.
    std::vector<std::size_t> jobs;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].type != EntryType::File) continue;
        jobs.push_back(i);
        total += entries[i].bytes;
    }
    std::stable_sort(jobs.begin(), jobs.end(),
                     [&](std::size_t a, std::size_t b) { return entries[a].bytes > entries[b].bytes; });

    std::vector<Form> forms(entries.size());
    Tally tally;
    {
        ConsoleProgress progress("Storing blobs");
        forEachFile(
            jobs.size(),
            [&](std::size_t k, const std::function<void()>& step) {
                ManifestEntry& entry = entries[jobs[k]];
                forms[jobs[k]] = storeContent(app / entry.path, entry, blobs, entry.path != exempt, previous, tally,
                                              step);
            },
            [&](const std::string&) { progress.update(tally.readBytes.load(), total); },
            [](std::size_t) { return std::string(); }, {});
        progress.finish();
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].type != EntryType::File) continue;
        entries[i].zstd = std::move(forms[i].zstd);
        entries[i].chunks = std::move(forms[i].chunks);
    }
    return {tally.newBlobs.load(), tally.keptBlobs.load(), tally.storedBytes.load()};
}

}  // namespace bwd::publish
