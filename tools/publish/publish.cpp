#include "publish.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "core/locations.hpp"
#include "fs/atomic.hpp"
#include "fs/fd.hpp"
#include "fs/hash.hpp"
#include "progress.hpp"
#include "release/channel.hpp"
#include "release/envelope.hpp"
#include "release/inventory.hpp"
#include "release/manifest.hpp"
#include "release/seal.hpp"
#include "release/version.hpp"
#include "tree_reader.hpp"

namespace bwd::publish {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int formatVersion = 1;

fs::path channelFile(const fs::path& tree) { return tree / "updates" / std::string(platform) / "latest.json"; }
fs::path manifestsFolder(const fs::path& tree) { return tree / "updates" / "manifests"; }
fs::path blobsFolder(const fs::path& tree) { return tree / "updates" / "blobs"; }

// Serialises publishers of one tree: two at once would hand out the same sequence.
class PublishLock {
public:
    explicit PublishLock(const fs::path& folder) {
        const fs::path file = folder / ".publish.lock";
        fd_ = UniqueFd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd_) throw std::runtime_error("Cannot open " + file.string());
        if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0)
            throw std::runtime_error("Another publication into " + folder.string() + " is running.");
    }

private:
    UniqueFd fd_;
};

void writeAll(int fd, const char* data, std::size_t size, const fs::path& file) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("Cannot write " + file.string());
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// A temporary file beside target, made world-readable (the tree is served as it is)
// and renamed over target once its bytes are durable. The caller flushes the folder.
class PendingFile {
public:
    explicit PendingFile(const fs::path& target) : target_(target) {
        std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
        fd_ = UniqueFd(::mkostemp(pattern.data(), O_CLOEXEC));
        if (!fd_) throw std::runtime_error("Cannot write " + target.string());
        temporary_ = pattern;
    }
    ~PendingFile() {
        std::error_code ignored;  // only a file that was never committed is left to remove
        if (!temporary_.empty()) fs::remove(temporary_, ignored);
    }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    int fd() const { return fd_.get(); }
    void commit() {
        if (::fchmod(fd_.get(), 0644) != 0 || ::fsync(fd_.get()) != 0 || fd_.close() != 0)
            throw std::runtime_error("Cannot write " + target_.string());
        fs::rename(temporary_, target_);
        temporary_.clear();
    }

private:
    fs::path target_;
    fs::path temporary_;
    UniqueFd fd_;
};

void writePublished(const fs::path& target, const std::string& text) {
    PendingFile file(target);
    writeAll(file.fd(), text.data(), text.size(), target);
    file.commit();
}

// Copies one content into the blobs, proving on the way that the bytes copied are
// the bytes that were hashed: the app may have changed since.
void copyBlob(const fs::path& source, const fs::path& blob, const ManifestEntry& entry, ConsoleProgress& progress,
              std::uint64_t& done, std::uint64_t total) {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) throw std::runtime_error("Cannot read " + source.string());
    PendingFile out(blob);
    Sha256 hash;
    std::vector<char> buffer(1 << 20);
    std::uint64_t copied = 0;
    while (true) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("Cannot finish reading " + source.string());
        if (n == 0) break;
        hash.update(buffer.data(), static_cast<std::size_t>(n));
        writeAll(out.fd(), buffer.data(), static_cast<std::size_t>(n), blob);
        copied += static_cast<std::uint64_t>(n);
        progress.update(done + copied, total);
    }
    if (copied != entry.bytes || hash.finishHex() != entry.sha256)
        throw std::runtime_error(source.string() + " changed while it was published; publish again.");
    out.commit();
    done += copied;
}

bool blobPresent(const fs::path& blob, std::uint64_t bytes) {
    struct stat info {};
    return ::lstat(blob.c_str(), &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) == bytes;
}

std::uint64_t nextSequence(const fs::path& tree, const std::string& publicKey) {
    const fs::path file = channelFile(tree);
    if (!fs::exists(fs::symlink_status(file))) return 1;
    std::uint64_t current = 0;
    try {
        current = envelope(read(file), publicKey).at("sequence").get<std::uint64_t>();
    } catch (const std::exception& error) {
        throw std::runtime_error("The channel " + file.string() + " does not verify with this key (" + error.what() +
                                 "); refusing to replace it.");
    }
    if (current == std::numeric_limits<std::uint64_t>::max())
        throw std::runtime_error("The channel's sequence cannot grow any further.");
    return current + 1;
}

ReleaseManifest manifestDocument(std::vector<ManifestEntry> entries, const std::string& revision,
                                 const std::string& version, std::uint64_t sequence, const std::string& minimumOs) {
    json header = {{"schema", formatVersion},      {"protocol", formatVersion}, {"platform", platform},
                   {"architecture", architecture}, {"revision", revision},     {"sequence", sequence},
                   {"minimum_os", minimumOs},      {"version", version},       {"entrypoint", launcher}};
    return {std::move(header), std::move(entries)};
}

// The inventory as it will be once hashed and sealed, with stand-in digests: enough
// to let `validate` judge it before anything is hashed or written.
std::vector<ManifestEntry> withSealPlaceholder(std::vector<ManifestEntry> entries) {
    for (auto& entry : entries) {
        if (entry.type == EntryType::File) entry.sha256 = std::string(64, '0');
    }
    ManifestEntry folder{std::string(sealFolder), EntryType::Directory, 0755, {}, 0, {}};
    ManifestEntry seal{std::string(sealPath), EntryType::File, 0644, std::string(64, '0'), 0, {}};
    entries.push_back(folder);
    entries.push_back(seal);
    return entries;
}

bool hasLauncher(const std::vector<ManifestEntry>& entries) {
    for (const auto& entry : entries) {
        if (entry.path == launcher) return entry.type == EntryType::File;
    }
    return false;
}

bool underSealFolder(const std::string& path) {
    return path == sealFolder || path.rfind(std::string(sealFolder) + "/", 0) == 0;
}

constexpr const char* blobsPrefix = "updates/blobs/";

std::string channelPath() { return "updates/" + std::string(platform) + "/latest.json"; }

void checkSealAgainstManifest(TreeReader& tree, const std::vector<ManifestEntry>& entries,
                              const std::string& publicKey) {
    const ManifestEntry* sealEntry = nullptr;
    std::map<std::string, const ManifestEntry*> listed;
    for (const auto& entry : entries) {
        if (entry.path == sealPath && entry.type == EntryType::File) sealEntry = &entry;
        if (!underSealFolder(entry.path)) listed.emplace(entry.path, &entry);
    }
    if (!sealEntry) throw std::runtime_error("The release has no seal (" + std::string(sealPath) + ").");
    const std::string mismatch = "The app's seal does not match its manifest.";
    const auto sealText = tree.document(blobsPrefix + sealEntry->sha256, sealEntry->bytes);
    if (!sealText) throw std::runtime_error("The manifest names a missing blob: " + tree.where(blobsPrefix + sealEntry->sha256));
    const auto sealed = sealEntries(*sealText, publicKey);
    if (sealed.size() != listed.size()) throw std::runtime_error(mismatch);
    for (const auto& entry : sealed) {
        const auto found = listed.find(entry.path);
        if (found == listed.end()) throw std::runtime_error(mismatch);
        ManifestEntry expected = *found->second;
        // The installation cannot set a link's own bits, so neither side is held to them.
        if (entry.type == EntryType::Symlink) expected.mode = entry.mode;
        if (!(expected == entry)) throw std::runtime_error(mismatch);
    }
}

// Checks a published tree the way the launcher reads it, with `channelText` as its
// channel (signed with the key of `publicKey`), whether or not that channel is in
// the tree yet.
Verified verifyRelease(TreeReader& tree, const std::string& channelText, const std::string& publicKey) {
    if (channelText.size() > maxChannelBytes)
        throw std::runtime_error("The channel is larger than the launcher accepts (64 KiB).");
    json channel = envelope(channelText, publicKey);
    checkChannelDocument(channel);

    const std::string digest = channel.at("manifest").get<std::string>();
    const std::string manifestPath = "updates/manifests/" + digest;
    std::optional<std::string> manifestText;
    try {
        manifestText = tree.document(manifestPath, maxManifestBytes);
    } catch (const std::runtime_error&) {
        throw std::runtime_error("The manifest is larger than the launcher accepts (64 MiB).");
    }
    if (!manifestText) throw std::runtime_error("The channel names a missing manifest: " + tree.where(manifestPath));
    const ReleaseManifest manifest = verifiedReleaseManifest(std::move(*manifestText), channel, publicKey);
    const std::vector<ManifestEntry>& entries = manifest.files;

    Verified result;
    result.revision = manifest.header.at("revision").get<std::string>();
    result.version = manifest.header.at("version").get<std::string>();
    result.sequence = manifest.header.at("sequence").get<std::uint64_t>();
    result.entries = entries.size();

    std::map<std::string, std::uint64_t> contents;
    for (const auto& entry : entries) {
        if (entry.type == EntryType::File) contents.emplace(entry.sha256, entry.bytes);
    }
    for (const auto& [sha256, bytes] : contents) result.bytes += bytes;
    {
        ConsoleProgress progress("Checking blobs");
        std::uint64_t done = 0;
        std::uint64_t files = 0;
        for (const auto& [sha256, bytes] : contents) {
            tree.checkContent(blobsPrefix + sha256, sha256, bytes, [&](std::uint64_t read) {
                progress.update(done + read, result.bytes, files, contents.size());
            });
            done += bytes;
            ++files;
            progress.update(done, result.bytes, files, contents.size());
        }
        progress.finish();
    }
    result.blobs = contents.size();
    checkSealAgainstManifest(tree, entries, publicKey);
    return result;
}

}  // namespace

Published publishRelease(const fs::path& app, const fs::path& tree, const SecretKey& key,
                         const std::string& minimumOs) {
    versionParts(minimumOs);
    const json identity = json::parse(read(app / releasePath));
    Published result;
    result.revision = identity.at("revision").get<std::string>();
    result.version = identity.at("version").get<std::string>();
    const std::string publicKey = key.publicKeyHex();

    for (const auto& folder : {blobsFolder(tree), manifestsFolder(tree), channelFile(tree).parent_path()})
        fs::create_directories(folder);
    PublishLock lock(tree / "updates");
    result.sequence = nextSequence(tree, publicKey);

    // Judge the app as the launcher will before anything is written, the app's seal
    // included.
    auto entries = listTree(app, sealFolder);
    validate(manifestDocument(withSealPlaceholder(entries), result.revision, result.version, result.sequence,
                              minimumOs),
             platform, architecture);
    if (!hasLauncher(entries)) throw std::runtime_error("The updated launcher is missing.");

    {
        ConsoleProgress progress("Hashing " + app.filename().string());
        hashFiles(app, entries, [&](std::uint64_t done, std::uint64_t total) { progress.update(done, total); });
        progress.finish();
    }
    writeSeal(app, key, entries);

    // The full inventory, seal included; every digest but the seal's is already known.
    std::unordered_map<std::string, const ManifestEntry*> hashed;
    for (const auto& entry : entries) hashed.emplace(entry.path, &entry);
    auto inventory = listTree(app);
    for (auto& entry : inventory) {
        if (entry.type != EntryType::File) continue;
        if (entry.path == sealPath) {
            entry.sha256 = hashFile(app / entry.path);
            continue;
        }
        const auto found = hashed.find(entry.path);
        if (found == hashed.end() || found->second->bytes != entry.bytes)
            throw std::runtime_error(app.string() + " changed while it was published; publish again.");
        entry.sha256 = found->second->sha256;
    }
    result.entries = inventory.size();

    const ReleaseManifest manifest =
        manifestDocument(std::move(inventory), result.revision, result.version, result.sequence, minimumOs);
    validate(manifest, platform, architecture);
    json document = manifest.header;
    document["files"] = filesJson(manifest.files);
    const std::string manifestText = signEnvelope(document.dump(), key);
    json().swap(document);
    if (manifestText.size() > maxManifestBytes)
        throw std::runtime_error("The signed manifest is larger than the launcher accepts (64 MiB).");
    result.manifest = sha256Hex(manifestText);

    const json channel = {{"schema", formatVersion},      {"protocol", formatVersion},
                          {"platform", platform},         {"architecture", architecture},
                          {"minimum_os", minimumOs},      {"sequence", result.sequence},
                          {"revision", result.revision},  {"manifest", result.manifest},
                          {"version", result.version}};
    const std::string channelText = signEnvelope(channel.dump(), key);
    if (channelText.size() > maxChannelBytes)
        throw std::runtime_error("The signed channel is larger than the launcher accepts (64 KiB).");

    // Read both back the way the launcher will before they reach the tree.
    checkChannelDocument(envelope(channelText, publicKey));
    verifiedReleaseManifest(manifestText, channel, publicKey);

    // Blobs first, then the manifest, then the channel: whatever a reader of the
    // tree finds named is already in place and durable.
    std::map<std::string, const ManifestEntry*> contents;
    for (const auto& entry : manifest.files) {
        if (entry.type == EntryType::File) contents.emplace(entry.sha256, &entry);
    }
    std::uint64_t total = 0;
    std::vector<const ManifestEntry*> missing;
    {
        // Content-addressed: a blob already under its name is kept, but only once its
        // bytes proved to be that content. A damaged one would otherwise be named by
        // the new channel and fail every client's download; it is copied again.
        ConsoleProgress progress("Checking existing blobs");
        for (const auto& [digest, entry] : contents) {
            const fs::path blob = blobsFolder(tree) / digest;
            if (blobPresent(blob, entry->bytes) && hashFile(blob) == digest) {
                ++result.keptBlobs;
                continue;
            }
            missing.push_back(entry);
            total += entry->bytes;
        }
        progress.finish();
    }
    {
        ConsoleProgress progress("Copying blobs");
        std::uint64_t done = 0;
        for (const ManifestEntry* entry : missing)
            copyBlob(app / entry->path, blobsFolder(tree) / entry->sha256, *entry, progress, done, total);
        progress.finish();
    }
    result.newBlobs = missing.size();
    syncDirectory(blobsFolder(tree));

    writePublished(manifestsFolder(tree) / result.manifest, manifestText);
    syncDirectory(manifestsFolder(tree));
    // The whole release as the launcher will read it, before the channel names it:
    // a fault found now leaves the current channel in place.
    verifyRelease(*folderReader(tree), channelText, publicKey);
    writePublished(channelFile(tree), channelText);
    syncDirectory(channelFile(tree).parent_path());
    return result;
}

Verified verifyTree(const std::string& tree, const std::string& publicKey, const std::string& caBundle) {
    const bool served = tree.rfind("https://", 0) == 0;
    const auto reader = served ? httpsReader(tree, caBundle) : folderReader(tree);
    const auto channelText = reader->document(channelPath(), maxChannelBytes);
    if (!channelText) throw std::runtime_error("There is no channel at " + reader->where(channelPath()) + ".");
    return verifyRelease(*reader, *channelText, publicKey);
}

}  // namespace bwd::publish
