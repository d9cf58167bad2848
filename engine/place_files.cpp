#include "engine/place_files.hpp"

#include <cerrno>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/failure.hpp"
#include "engine/contents.hpp"
#include "engine/payloads.hpp"
#include "fs/background_flush.hpp"
#include "fs/each_file.hpp"
#include "fs/paths.hpp"
#include "fs/safe_open.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

// Bytes placed between two early flushes.
constexpr std::uint64_t flushEvery = std::uint64_t{256} << 20;

std::string lastComponent(const std::string& rel) { return fs::path(rel).filename().string(); }

// A source that vanished, became something other than a file, or shrank is a
// stale plan; the disk's own failures (and a full disk) are what they are.
template <class Place>
PlacedFile fromSources(Place&& place) {
    try {
        return place();
    } catch (const fs::filesystem_error& error) {
        if (systemFailureKind(error.code().value()) != FailureKind::Unexpected) throw;
        throw SourceChanged(error.what());
    }
}

// Whether every chunk of the assembled file at `full` holds its digest: then the
// chunks were right and the manifest's list of them is not the file.
bool chunksHoldTheirDigests(const fs::path& full, const ManifestEntry& entry) {
    const UniqueFd fd = openRegularFile(full, AtLink::Refuse);
    if (!fd) return false;
    std::string bytes;
    std::uint64_t offset = 0;
    for (const Chunk& chunk : entry.chunks) {
        bytes.resize(static_cast<std::size_t>(chunk.bytes));
        std::size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        if (sha256Hex(bytes) != chunk.sha256) return false;
        offset += chunk.bytes;
    }
    return true;
}

}  // namespace

std::vector<std::size_t> changedFiles(const std::vector<ManifestEntry>& files, const Plan& plan) {
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < files.size(); ++i)
        if (files[i].type == EntryType::File && !plan.reused.count(files[i].path)) changed.push_back(i);
    return changed;
}

// A content downloaded for this run is linked from the cache into the first file
// that needs it, so that its bytes are written once; other files holding the same
// content get copies of their own, so that no two files of the game share one.
std::vector<PlacedFile> placeFiles(const fs::path& root, const fs::path& folder, const fs::path& cache,
                                   const std::vector<ManifestEntry>& files, const std::vector<std::size_t>& selected,
                                   const Plan& plan, const TextProgress& progress) {
    std::vector<bool> linkable(files.size(), false);
    std::unordered_set<std::string_view> linked;
    for (const std::size_t i : selected) {
        if (!plan.reused.count(files[i].path) && files[i].chunks.empty())
            linkable[i] = linked.insert(files[i].sha256).second;
    }
    std::vector<PlacedFile> placed(files.size());
    const auto found = [&plan](const std::string& digest) -> const ChunkSource* {
        const auto at = plan.chunks.find(digest);
        return at == plan.chunks.end() ? nullptr : &at->second;
    };
    // No flush per file: one flush at the end makes the whole folder durable (the
    // caller's). Meanwhile the file system is flushed in the background as the
    // folder grows, which vouches for nothing but lets the disk work alongside: a
    // copied game left for that one flush would keep the disk busy for seconds
    // after the last file, with nothing else to do, and would pile up in memory
    // meanwhile.
    BackgroundFlush flush(flushEvery, [&folder] { syncFileSystem(folder); });
    forEachFile(
        selected.size(),
        [&](std::size_t k, const std::function<void()>& step) {
            const std::size_t index = selected[k];
            const ManifestEntry& entry = files[index];
            const std::string rel = relative(entry.path);
            placed[index] = fromSources([&] {
                return plan.reused.count(entry.path)
                           ? placeCopy(root / rel, folder / rel, entry.mode, step)
                           : placeContent(entry, cache, found, folder / rel, linkable[index], step);
            });
            flush.written(entry.bytes);
        },
        progress, [&](std::size_t k) { return "Preparing " + lastComponent(files[selected[k]].path); }, {});
    return placed;
}

void checkPlacedContents(const fs::path& folder, const std::vector<ManifestEntry>& files,
                         const std::vector<std::size_t>& selected, const std::vector<PlacedFile>& placed) {
    for (const std::size_t i : selected) {
        const ManifestEntry& entry = files[i];
        if (placed.at(i).sha256 == entry.sha256 && placed.at(i).bytes == entry.bytes) continue;
        if (!entry.chunks.empty() && chunksHoldTheirDigests(folder / relative(entry.path), entry))
            throw Failure(FailureKind::DamagedContent,
                          "The update service sent a damaged file. Try again later; your current game is unchanged.");
        throw SourceChanged("A placed file differs from its source's digest: " + entry.path);
    }
}

}  // namespace bwd
