#include "net/download_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/failure.hpp"
#include "core/lock.hpp"
#include "platform/platform.hpp"
#include "core/locations.hpp"
#include "fs/atomic.hpp"
#include "fs/copy.hpp"
#include "platform/unique_fd.hpp"
#include "fs/each_file.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t spaceMargin = 67108864;
constexpr std::uint64_t maxBytes = std::numeric_limits<std::uint64_t>::max();

fs::file_status entryStatus(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error);
}

fs::path withSuffix(const fs::path& path, const char* suffix) {
    fs::path result = path;
    result += suffix;
    return result;
}

// A file of an older cache, opened once and then only used through that
// descriptor. The older cache sits beside the game, where in a shared folder other
// accounts may write: a link is not followed, a FIFO is not waited on, and only a
// regular file of this user is taken. Null otherwise.
UniqueFd openOlderFile(const fs::path& path, struct stat& info) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return {};
    return fd;
}

[[noreturn]] void copyFailed(const fs::path& path) {
    throw fs::filesystem_error("Cannot copy from the older download cache", path,
                               std::error_code(errno, std::generic_category()));
}

// Removes the temporary copy on every way out but its rename.
class TemporaryCopy {
public:
    explicit TemporaryCopy(fs::path path) : path_(std::move(path)) {}
    ~TemporaryCopy() {
        std::error_code ignored;  // nothing more to lose: the copy was never used
        if (!path_.empty()) fs::remove(path_, ignored);
    }
    TemporaryCopy(const TemporaryCopy&) = delete;
    TemporaryCopy& operator=(const TemporaryCopy&) = delete;
    void renameTo(const fs::path& to) {
        fs::rename(path_, to);
        path_.clear();
    }

private:
    fs::path path_;
};

constexpr std::size_t copyChunk = 262144;
constexpr std::uint64_t reportEvery = 4194304;

// Puts the first `length` bytes read from `from` at `to` through a temporary name,
// so that `to` only ever holds a whole file: a crash leaves at most the temporary,
// which the next takeover of that name replaces. With a `digest`, the bytes copied
// are hashed on the way and `to` gets them only when they have that digest and are
// exactly `length` long (false otherwise): what lands under a digest name is what
// was checked, whatever happens to the older file meanwhile.
bool copyIntoPlace(int from, std::uint64_t length, const fs::path& to, const std::string& digest,
                   const TextProgress& onStatus) {
    const fs::path tmp = withSuffix(to, ".importing");
    if (fs::is_symlink(entryStatus(tmp)) || fs::is_symlink(entryStatus(to)))
        throw std::runtime_error("Unsafe cache migration path.");
    const auto tmpStatus = entryStatus(tmp);
    if (fs::exists(tmpStatus)) {
        if (!fs::is_regular_file(tmpStatus)) throw std::runtime_error("Unsafe cache migration path.");
        fs::remove(tmp);
    }
    UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out) copyFailed(tmp);
    TemporaryCopy guard(tmp);

    Sha256 hash;
    std::vector<char> buffer(copyChunk);
    std::uint64_t copied = 0;
    while (copied < length) {
        const ssize_t n = ::read(from, buffer.data(), std::min<std::uint64_t>(buffer.size(), length - copied));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) copyFailed(tmp);
        if (n == 0) break;  // shorter than it was: judged below
        if (!digest.empty()) hash.update(buffer.data(), static_cast<std::size_t>(n));
        for (std::size_t done = 0; done < static_cast<std::size_t>(n);) {
            const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n) - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) copyFailed(tmp);
            done += static_cast<std::size_t>(w);
        }
        const std::uint64_t before = copied;
        copied += static_cast<std::uint64_t>(n);
        if (onStatus && copied / reportEvery != before / reportEvery) onStatus("Checking installed files...");
    }
    if (!digest.empty() && (copied != length || hash.finishHex() != digest)) return false;
    if (::fsync(out.get()) != 0 || out.close() != 0) copyFailed(tmp);
    if (fs::exists(entryStatus(to))) fs::remove(to);
    guard.renameTo(to);
    syncDirectory(to.parent_path());
    return true;
}

}  // namespace

fs::path downloadCacheDirectory() { return userUpdaterDirectory() / "Downloads"; }

std::shared_ptr<Lock> lockDownloadCache(const fs::path& folder) {
    if (fs::is_symlink(entryStatus(folder))) throw std::runtime_error("Unsafe download cache directory.");
    try {
        return std::make_shared<Lock>(folder / ".download.lock");
    } catch (const ProtectedLocation&) {
        throw ProtectedLocation(
            "Your download cache is not writable. Move it to a writable location or restore access, then retry.");
    } catch (const Failure& e) {
        if (e.kind() == FailureKind::AlreadyRunning)
            throw Failure(FailureKind::AlreadyRunning,
                          "Another launcher is using the download cache. Wait for it to finish or close it, then retry.");
        throw;
    }
}

std::vector<bool> cachedPayloads(const std::vector<PendingDownload>& payloads, const TextProgress& onStatus) {
    // Not a vector<bool>: the workers set their answers at the same time.
    std::vector<char> present(payloads.size(), 0);
    forEachFile(
        payloads.size(),
        [&](std::size_t index, const std::function<void()>& step) {
            const PendingDownload& payload = payloads[index];
            // One open answers every question: absent, a link, something other than
            // a file (a FIFO is opened without waiting for a writer), or its bytes.
            UniqueFd file(::open(payload.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (!file && errno == ENOENT) return;
            if (!file && errno == ELOOP) throw std::runtime_error("Unsafe download cache file.");
            if (!file) throw std::runtime_error("Cannot read " + payload.path.string());
            struct stat info {};
            if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
                throw std::runtime_error("Unsafe download cache file.");
            if (static_cast<std::uint64_t>(info.st_size) == payload.size &&
                hashOpenFile(file.get(), payload.path, [&](const std::string&) { step(); }) == payload.digest) {
                present[index] = 1;
                return;
            }
            // A wrong-sized or corrupt file never survives a check: it is fetched again.
            fs::remove(payload.path);
        },
        onStatus, [&](std::size_t index) { return "Checking " + payloads[index].path.filename().string(); },
        "Checking installed files...");
    return {present.begin(), present.end()};
}

bool cachedPayload(const fs::path& path, std::uint64_t size, const std::string& digest, const TextProgress& onStatus) {
    return cachedPayloads({{digest, size, path}}, onStatus).front();
}

bool importCachedPayload(const fs::path& source, const fs::path& target, std::uint64_t size, const std::string& digest,
                         const TextProgress& onStatus) {
    if (source == target) return false;
    const auto folder = entryStatus(source.parent_path());
    if (fs::is_symlink(folder) || !fs::is_directory(folder)) return false;

    struct stat info {};
    if (UniqueFd file = openOlderFile(source, info);
        file && static_cast<std::uint64_t>(info.st_size) == size && copyIntoPlace(file.get(), size, target, digest, onStatus))
        return true;

    // No complete payload there: a longer partial download still saves bytes. Its
    // bytes are not checked here; the download's digest judges them once complete.
    const fs::path sourcePart = withSuffix(source, ".part");
    const fs::path targetPart = withSuffix(target, ".part");
    const auto targetPartStatus = entryStatus(targetPart);
    if (fs::is_symlink(targetPartStatus)) throw std::runtime_error("Unsafe partial download cache.");
    UniqueFd part = openOlderFile(sourcePart, info);
    if (!part) return false;
    const std::uint64_t sourceLength = static_cast<std::uint64_t>(info.st_size);
    if (sourceLength > size) return false;
    if (!fs::exists(targetPartStatus) ||
        (fs::is_regular_file(targetPartStatus) && fs::file_size(targetPart) < sourceLength))
        copyIntoPlace(part.get(), sourceLength, targetPart, {}, onStatus);
    return false;
}

std::uint64_t pendingDownload(const fs::path& path, std::uint64_t size) {
    const fs::path part = withSuffix(path, ".part");
    const auto status = entryStatus(part);
    if (fs::is_symlink(status)) throw std::runtime_error("Unsafe partial download cache.");
    if (!fs::exists(status)) return size;
    if (!fs::is_regular_file(status)) throw std::runtime_error("Unsafe partial download cache.");
    const std::uint64_t have = fs::file_size(part);
    return have > size ? 0 : size - have;
}

std::uint64_t pendingDownload(const PendingDownload& payload) {
    if (!payload.compressed()) return pendingDownload(payload.path, payload.size);
    // The compressed blob still to come, and the content it decodes into beside it.
    std::error_code error;
    if (fs::is_regular_file(fs::symlink_status(payload.path, error)) &&
        fs::file_size(payload.path, error) == payload.size && !error)
        return 0;
    return pendingDownload(compressedPath(payload.path), payload.zstdSize) + payload.size;
}

void downloadSpace(const fs::path& installParent, const fs::path& folder, std::uint64_t installBytes,
                   std::uint64_t downloadBytes) {
    const std::uint64_t installAvailable = fs::space(installParent).available;
    if (installBytes >= maxBytes - spaceMargin + 1) throw std::runtime_error("Update size overflow.");
    const bool same = sameVolume(installParent, folder);
    // On one volume the downloads and the installation share the same free space.
    std::uint64_t needed = installBytes + spaceMargin;
    if (same) {
        if (downloadBytes > maxBytes - needed) throw std::runtime_error("Update size overflow.");
        needed += downloadBytes;
    }
    // The same sentence as a disk that runs full later: the volume and the room still
    // needed there. The session's activity rewords "update" (rethrowForPlayer).
    if (installAvailable < needed)
        throw SpaceShortfall(os::volumeName(installParent), needed - installAvailable, "update");

    const std::uint64_t cacheAvailable = fs::space(folder).available;
    if (downloadBytes >= maxBytes - spaceMargin + 1) throw std::runtime_error("Update size overflow.");
    if (cacheAvailable < downloadBytes + spaceMargin)
        throw SpaceShortfall(os::volumeName(folder), downloadBytes + spaceMargin - cacheAvailable, "update");
}

void throwSpaceShortfall(const fs::path& installParent, const fs::path& folder, std::uint64_t installBytes,
                         std::uint64_t downloadBytes, const std::string& work) {
    const auto shortBy = [](std::uint64_t needed, const fs::path& on) -> std::uint64_t {
        std::error_code error;
        const std::uint64_t available = fs::space(on, error).available;
        if (error) return 0;
        return needed > available ? needed - available : 0;
    };
    const auto sum = [](std::uint64_t a, std::uint64_t b) { return a > maxBytes - b ? maxBytes : a + b; };
    const bool same = sameVolume(installParent, folder);
    const std::uint64_t installShort =
        shortBy(sum(sum(installBytes, spaceMargin), same ? downloadBytes : 0), installParent);
    const std::uint64_t cacheShort = same ? 0 : shortBy(sum(downloadBytes, spaceMargin), folder);
    if (installShort > 0 || cacheShort > 0) {
        const bool install = installShort >= cacheShort;
        throw SpaceShortfall(os::volumeName(install ? installParent : folder), install ? installShort : cacheShort,
                             work);
    }
    // The figures fit now: something else filled the disk for a while, or the
    // files took more room than their bytes.
    throw Failure(FailureKind::NoSpace, "Not enough free space on " + os::volumeName(installParent) + " to finish the " +
                                            work + ". Free some space, then try again.");
}

}  // namespace bwd
