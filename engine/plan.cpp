#include "engine/plan.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "fs/chunks.hpp"
#include "fs/hash_all.hpp"
#include "fs/paths.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

// The cheap tests that decide whether a file is worth hashing: a link-free regular
// file of the listed size.
bool sizeMatches(const fs::path& root, const std::string& rel, std::uint64_t bytes) {
    if (!localFile(root, rel)) return false;
    std::error_code error;
    const std::uintmax_t size = fs::file_size(root / rel, error);
    return !error && size == bytes;
}

constexpr std::size_t notHashed = static_cast<std::size_t>(-1);

// The chunks that changed files listed in chunks still hold at their paths.
std::unordered_map<std::string, ChunkSource> findChunks(const fs::path& root, const std::vector<ManifestEntry>& files,
                                                        const std::set<std::string>& reused,
                                                        const TextProgress& progress) {
    std::unordered_set<std::string_view> wanted;
    std::vector<const ManifestEntry*> changed;
    for (const ManifestEntry& entry : files) {
        if (entry.type != EntryType::File || entry.chunks.empty() || reused.count(entry.path)) continue;
        for (const Chunk& chunk : entry.chunks) wanted.insert(chunk.sha256);
        if (localFile(root, relative(entry.path))) changed.push_back(&entry);
    }
    // The scan reads each changed large file whole: it reports as it goes, as every
    // other hashing step does, so that the bar moves by the bytes read and a cancel
    // (the sink throws) stops it within a chunk. Done and total are bytes of the
    // files scanned; the window draws their fraction.
    std::uint64_t total = 0;
    for (const ManifestEntry* entry : changed) {
        std::error_code error;
        const std::uintmax_t size = fs::file_size(root / relative(entry->path), error);
        if (!error) total = addBytes(total, size);
    }
    std::uint64_t done = 0;
    std::unordered_map<std::string, ChunkSource> found;
    for (const ManifestEntry* entry : changed) {
        const fs::path installed = root / relative(entry->path);
        const std::string item = "Checking " + installed.filename().string();
        if (progress) progress(filesDone(done, total, item));
        const std::uint64_t before = done;
        try {
            eachChunk(installed, [&](std::uint64_t offset, std::string_view bytes) {
                std::string digest = sha256Hex(bytes);
                if (wanted.count(digest)) found.try_emplace(std::move(digest), ChunkSource{installed, offset});
                done = std::min(total, before + offset + bytes.size());
                if (progress) progress(filesDone(done, total, item));
            });
        } catch (const fs::filesystem_error&) {
            // An installed file that cannot be read offers nothing: its chunks download.
        }
    }
    return found;
}

}  // namespace

std::uint64_t addBytes(std::uint64_t total, std::uint64_t bytes) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(total, bytes, &sum)) throw std::runtime_error("Update size overflow.");
    return sum;
}

Plan plan(const fs::path& root, const std::vector<ManifestEntry>& files, const TextProgress& progress) {
    return plan(root, files, progress, FileRecord{});
}

Plan plan(const fs::path& root, const std::vector<ManifestEntry>& files, const TextProgress& progress,
          const FileRecord& trusted) {
    struct Candidate {
        const ManifestEntry* entry;
        std::size_t hashIndex;  // into `hashed`, or notHashed
        std::optional<std::string> recorded;  // the trusted record's digest, when the file kept its stamp
    };
    Plan result;
    std::vector<Candidate> candidates;
    std::vector<fs::path> hashed;
    std::vector<std::optional<FileStamp>> before;
    for (const ManifestEntry& entry : files) {
        if (entry.type != EntryType::File) continue;
        const std::string rel = relative(entry.path);
        result.totalBytes = addBytes(result.totalBytes, entry.bytes);
        std::size_t hashIndex = notHashed;
        std::optional<std::string> recorded;
        if (!trusted.empty() && localFile(root, rel)) recorded = recordedDigest(trusted, root, entry.path);
        if (!recorded && sizeMatches(root, rel, entry.bytes)) {
            // Reported by hashAll when its hash is done.
            hashIndex = hashed.size();
            hashed.push_back(root / rel);
            before.push_back(regularFileStamp(root / rel));
        } else if (progress) {
            progress("Checking " + fs::path(rel).filename().string());
        }
        candidates.push_back({&entry, hashIndex, std::move(recorded)});
    }

    // A stamp younger than this may not move on a write within the clock's same tick.
    using namespace std::chrono;
    const std::int64_t settled =
        duration_cast<nanoseconds>(system_clock::now().time_since_epoch() - seconds(2)).count();
    const std::vector<std::string> digests = hashAll(hashed, progress, "Checking ");
    std::unordered_set<std::string_view> seen;
    for (const Candidate& candidate : candidates) {
        const ManifestEntry& entry = *candidate.entry;
        if (candidate.recorded) {
            if (*candidate.recorded == entry.sha256) {
                result.reused.insert(entry.path);
                result.recorded[entry.path] = trusted.at(entry.path);
                continue;
            }
        } else if (candidate.hashIndex != notHashed && digests[candidate.hashIndex] == entry.sha256) {
            result.reused.insert(entry.path);
            const std::optional<FileStamp>& stamp = before[candidate.hashIndex];
            if (stamp && stamp->ctimeNs < settled && regularFileStamp(hashed[candidate.hashIndex]) == stamp)
                result.recorded[entry.path] = RecordedFile{entry.sha256, *stamp};
            continue;
        }
        if (seen.insert(entry.sha256).second) result.changedBytes = addBytes(result.changedBytes, entry.bytes);
    }
    result.chunks = findChunks(root, files, result.reused, progress);
    return result;
}

}  // namespace bwd
