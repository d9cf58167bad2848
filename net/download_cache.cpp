#include "net/download_cache.hpp"

#include <limits>
#include <stdexcept>
#include <system_error>

#include "core/lock.hpp"
#include "core/locations.hpp"
#include "fs/atomic.hpp"
#include "fs/copy.hpp"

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

// Puts a copy of `from` at `to` through a temporary name, so that `to` only ever
// holds a whole file: a crash leaves at most the temporary, which the next takeover
// of that name replaces.
void copyIntoPlace(const fs::path& from, const fs::path& to) {
    const fs::path tmp = withSuffix(to, ".importing");
    if (fs::is_symlink(entryStatus(tmp)) || fs::is_symlink(entryStatus(to)))
        throw std::runtime_error("Unsafe cache migration path.");
    const auto tmpStatus = entryStatus(tmp);
    if (fs::exists(tmpStatus)) {
        if (!fs::is_regular_file(tmpStatus)) throw std::runtime_error("Unsafe cache migration path.");
        fs::remove(tmp);
    }
    cloneOrCopy(from, tmp);
    if (fs::exists(entryStatus(to))) fs::remove(to);
    fs::rename(tmp, to);
    syncDirectory(to.parent_path());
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
    } catch (const std::runtime_error& e) {
        if (std::string_view(e.what()) == "The game or updater is already running.")
            throw std::runtime_error(
                "Another launcher is using the download cache. Wait for it to finish or close it, then retry.");
        throw;
    }
}

bool cachedPayload(const fs::path& path, std::uint64_t size, const std::string& digest, const TextProgress& onStatus) {
    const auto status = entryStatus(path);
    if (fs::is_symlink(status)) throw std::runtime_error("Unsafe download cache file.");
    if (!fs::exists(status)) return false;
    if (!fs::is_regular_file(status)) throw std::runtime_error("Unsafe download cache file.");
    if (fs::file_size(path) == size && hashFile(path, onStatus) == digest) return true;
    // A wrong-sized or corrupt file never survives a check: it is fetched again.
    fs::remove(path);
    return false;
}

bool importCachedPayload(const fs::path& source, const fs::path& target, std::uint64_t size, const std::string& digest,
                         const TextProgress& onStatus) {
    if (source == target) return false;
    const auto folder = entryStatus(source.parent_path());
    if (fs::is_symlink(folder) || !fs::is_directory(folder)) return false;

    const auto sourceStatus = entryStatus(source);
    if (fs::is_regular_file(sourceStatus) && fs::file_size(source) == size && hashFile(source, onStatus) == digest) {
        copyIntoPlace(source, target);
        return true;
    }

    // No complete payload there: a longer partial download still saves bytes.
    const fs::path sourcePart = withSuffix(source, ".part");
    const fs::path targetPart = withSuffix(target, ".part");
    const auto targetPartStatus = entryStatus(targetPart);
    if (fs::is_symlink(targetPartStatus)) throw std::runtime_error("Unsafe partial download cache.");
    const auto sourcePartStatus = entryStatus(sourcePart);
    if (!fs::is_regular_file(sourcePartStatus)) return false;
    const std::uint64_t sourceLength = fs::file_size(sourcePart);
    if (sourceLength > size) return false;
    if (!fs::exists(targetPartStatus) ||
        (fs::is_regular_file(targetPartStatus) && fs::file_size(targetPart) < sourceLength))
        copyIntoPlace(sourcePart, targetPart);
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
    if (installAvailable < needed) throw std::runtime_error("Not enough free space to safely install the game.");

    const std::uint64_t cacheAvailable = fs::space(folder).available;
    if (downloadBytes >= maxBytes - spaceMargin + 1) throw std::runtime_error("Update size overflow.");
    if (cacheAvailable < downloadBytes + spaceMargin)
        throw std::runtime_error("Not enough free space in your download cache.");
}

}  // namespace bwd
