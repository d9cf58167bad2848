#include "publish.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "core/locations.hpp"
#include "fs/atomic.hpp"
#include "fs/copy.hpp"
#include "fs/each_file.hpp"
#include "fs/hash.hpp"
#include "fs/zstd.hpp"
#include "delegation.hpp"
#include "pending_file.hpp"
#include "platform/unique_fd.hpp"
#include "progress.hpp"
#include "publish_lock.hpp"
#include "release/channel.hpp"
#include "release/envelope.hpp"
#include "release/freshness.hpp"
#include "release/inventory.hpp"
#include "release/manifest.hpp"
#include "release/seal.hpp"
#include "release/version.hpp"
#include "store.hpp"
#include "tree_reader.hpp"

namespace bwd::publish {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int protocolVersion = 1;

fs::path channelFile(const fs::path& tree) { return tree / "updates" / std::string(platform) / "latest.json"; }
fs::path manifestsFolder(const fs::path& tree) { return tree / "updates" / "manifests"; }
fs::path blobsFolder(const fs::path& tree) { return tree / "updates" / "blobs"; }

std::uint64_t nextSequence(const fs::path& tree, const ReleaseKeys& publicKey) {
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

// The oldest format that can describe the entries: a release without compressed or
// chunked contents stays readable by launchers that know only the first format.
int formatOf(const std::vector<ManifestEntry>& entries) {
    for (const auto& entry : entries) {
        if (entry.zstd || !entry.chunks.empty()) return storedFormat;
    }
    return plainFormat;
}

ReleaseManifest manifestDocument(std::vector<ManifestEntry> entries, const std::string& revision,
                                 const std::string& version, std::uint64_t sequence, const std::string& minimumOs) {
    const int format = formatOf(entries);
    json header = {{"schema", format},        {"protocol", protocolVersion},
                   {"platform", platform},    {"architecture", architecture},
                   {"revision", revision},    {"sequence", sequence},
                   {"minimum_os", minimumOs}, {"version", version},
                   {"entrypoint", launcher}};
    return {std::move(header), std::move(entries)};
}

// The inventory as it will be once hashed and sealed, with stand-in digests: enough
// to let `validate` judge it before anything is hashed or written.
std::vector<ManifestEntry> withSealPlaceholder(std::vector<ManifestEntry> entries) {
    for (auto& entry : entries) {
        if (entry.type == EntryType::File) entry.sha256 = std::string(64, '0');
    }
    ManifestEntry folder{std::string(sealFolder), EntryType::Directory, 0755, {}, 0, {}, {}, {}};
    ManifestEntry seal{std::string(sealPath), EntryType::File, 0644, std::string(64, '0'), 0, {}, {}, {}};
    entries.push_back(folder);
    entries.push_back(seal);
    return entries;
}

// The entries of the release the tree's channel names now, whose stored forms the
// next publication keeps; none when there is no such release or it does not verify.
std::vector<ManifestEntry> currentEntries(const fs::path& tree, const ReleaseKeys& publicKey) {
    try {
        const fs::path file = channelFile(tree);
        if (!fs::exists(fs::symlink_status(file))) return {};
        const json channel = envelope(read(file), publicKey);
        const fs::path manifest = manifestsFolder(tree) / channel.at("manifest").get<std::string>();
        return verifiedReleaseManifest(read(manifest), channel, publicKey).files;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Not reusing the stored forms of the current release: %s\n", error.what());
        return {};
    }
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

// The bytes of a payload (a content or a chunk of `bytes` bytes and SHA-256
// `sha256`) as the tree serves them, decoded when it travels compressed, after both
// the blob and the decoded bytes proved right. Payloads that travel compressed or
// in chunks are at most a few megabytes each.
std::string payloadBytes(TreeReader& tree, const std::string& sha256, std::uint64_t bytes,
                         const std::optional<StoredBlob>& zstd) {
    const std::string blob = blobsPrefix + (zstd ? zstd->sha256 : sha256);
    const std::uint64_t stored = zstd ? zstd->bytes : bytes;
    const std::optional<std::string> data = tree.document(blob, stored);
    if (!data) throw std::runtime_error("The manifest names a missing blob: " + tree.where(blob));
    if (data->size() != stored || sha256Hex(*data) != (zstd ? zstd->sha256 : sha256))
        throw std::runtime_error("The blob does not match its name: " + tree.where(blob));
    if (!zstd) return *data;
    std::string decoded;
    const auto result = decompressBytes(*data, bytes, [&decoded](const char* piece, std::size_t size) {
        decoded.append(piece, size);
    });
    if (!result || result->bytes != bytes || result->sha256 != sha256)
        throw std::runtime_error("The compressed blob does not hold its content: " + tree.where(blob));
    return decoded;
}

// Every blob the entry's content travels in, and that together they are the content.
void checkContent(TreeReader& tree, const ManifestEntry& entry, const std::function<void(std::uint64_t)>& read) {
    if (entry.chunks.empty() && !entry.zstd) {
        tree.checkContent(blobsPrefix + entry.sha256, entry.sha256, entry.bytes, read);
        return;
    }
    if (entry.zstd) {
        payloadBytes(tree, entry.sha256, entry.bytes, entry.zstd);
        return;
    }
    Sha256 whole;
    for (const Chunk& chunk : entry.chunks) whole.update(payloadBytes(tree, chunk.sha256, chunk.bytes, chunk.zstd));
    if (whole.finishHex() != entry.sha256)
        throw std::runtime_error("The chunks of " + entry.path + " do not make its content.");
}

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
    if (!sealText)
        throw std::runtime_error("The manifest names a missing blob: " + tree.where(blobsPrefix + sealEntry->sha256));
    const auto sealed = sealEntries(*sealText, publicKey);
    if (sealed.size() != listed.size()) throw std::runtime_error(mismatch);
    for (const auto& entry : sealed) {
        const auto found = listed.find(entry.path);
        if (found == listed.end()) throw std::runtime_error(mismatch);
        ManifestEntry expected = *found->second;
        // The installation cannot set a link's own bits, so neither side is held to them.
        if (entry.type == EntryType::Symlink) expected.mode = entry.mode;
        if (!expected.sameFile(entry)) throw std::runtime_error(mismatch);
    }
}

// How far the blobs are checked: `Whole` reads each one, decodes it and proves it is
// what the manifest says; `Present` only finds each in place with its size, for a
// publication that proved every blob it names while it stored them.
enum class BlobCheck { Whole, Present };

// Every blob the entry's content travels in is in place with its size.
void checkPresent(TreeReader& tree, const ManifestEntry& entry) {
    for (const StoredBlob& blob : blobsOf(entry)) {
        if (!tree.holds(blobsPrefix + blob.sha256, blob.bytes))
            throw std::runtime_error("The manifest names a missing blob: " + tree.where(blobsPrefix + blob.sha256));
    }
}

// The sentence of a fault: our own sentences as they stand; a JSON reader's
// message, which names offsets and tokens and helps no one who publishes, as the
// plain fact (the original goes nowhere: the fact is all a publisher can act on).
std::string faultOf(const std::exception& error) {
    if (dynamic_cast<const json::exception*>(&error)) return "it is not a document of the expected form.";
    return error.what();
}

// Checks a published tree the way the launcher reads it, with `channelText` as its
// channel (signed with the key of `publicKey`), whether or not that channel is in
// the tree yet. Every fault in the contents and the seal is listed in
// `problems`, not only the first; a channel or manifest that cannot be read ends
// the check with that one.
Verified verifyRelease(TreeReader& tree, const std::string& channelText, const std::string& publicKey,
                       BlobCheck blobCheck) {
    Verified result;
    if (channelText.size() > maxChannelBytes) {
        result.problems.push_back("The channel is larger than the launcher accepts (64 KiB).");
        return result;
    }
    json channel;
    try {
        channel = envelope(channelText, publicKey);
        checkChannelDocument(channel);
        checkFreshness(channel, utcNow());
    } catch (const std::exception& error) {
        result.problems.push_back("The channel at " + tree.where(channelPath()) +
                                  " does not verify: " + faultOf(error));
        return result;
    }

    const std::string digest = channel.at("manifest").get<std::string>();
    const std::string manifestPath = "updates/manifests/" + digest;
    std::optional<std::string> manifestText;
    try {
        manifestText = tree.document(manifestPath, maxManifestBytes);
    } catch (const std::runtime_error&) {
        result.problems.push_back("The manifest is larger than the launcher accepts (64 MiB).");
        return result;
    }
    if (!manifestText) {
        result.problems.push_back("The channel names a missing manifest: " + tree.where(manifestPath));
        return result;
    }
    std::optional<ReleaseManifest> manifest;
    try {
        manifest = verifiedReleaseManifest(std::move(*manifestText), channel, publicKey);
    } catch (const std::exception& error) {
        result.problems.push_back("The manifest at " + tree.where(manifestPath) +
                                  " does not verify: " + faultOf(error));
        return result;
    }
    // Launchers read the compressed form first: it must be there and decode to the
    // bytes the channel names.
    const std::string packedPath = manifestPath + std::string(compressedManifestSuffix);
    try {
        const std::optional<std::string> packed = tree.document(packedPath, maxManifestBytes);
        if (!packed) {
            result.problems.push_back("The manifest's compressed form is missing: " + tree.where(packedPath));
        } else if (const auto decoded = decodedManifest(*packed); !decoded || sha256Hex(*decoded) != digest) {
            result.problems.push_back("The manifest's compressed form does not hold the manifest: " +
                                      tree.where(packedPath));
        }
    } catch (const std::exception& error) {
        result.problems.push_back("The manifest's compressed form cannot be read: " + faultOf(error));
    }
    const std::vector<ManifestEntry>& entries = manifest->files;
    result.revision = manifest->header.at("revision").get<std::string>();
    result.version = manifest->header.at("version").get<std::string>();
    result.sequence = manifest->header.at("sequence").get<std::uint64_t>();
    result.entries = entries.size();

    std::map<std::string, const ManifestEntry*> contents;
    for (const auto& entry : entries) {
        if (entry.type == EntryType::File) contents.emplace(entry.sha256, &entry);
    }
    std::vector<const ManifestEntry*> distinct;
    for (const auto& [sha256, entry] : contents) {
        result.bytes += entry->bytes;
        distinct.push_back(entry);
        result.blobs += entry->chunks.empty() ? 1 : entry->chunks.size();
    }
    std::vector<std::string> faults(distinct.size());
    {
        ConsoleProgress progress("Checking blobs");
        std::atomic<std::uint64_t> done{0};
        std::atomic<std::uint64_t> files{0};
        forEachFile(
            distinct.size(),
            [&](std::size_t k, const std::function<void()>&) {
                // Each content's fault is kept and the check goes on: a damaged store
                // is mended in one push only when every damaged object is named.
                try {
                    if (blobCheck == BlobCheck::Whole) checkContent(tree, *distinct[k], {});
                    else checkPresent(tree, *distinct[k]);
                } catch (const std::exception& error) {
                    faults[k] = faultOf(error);
                }
                done += distinct[k]->bytes;
                ++files;
            },
            [&](const std::string&) { progress.update(done.load(), result.bytes, files.load(), distinct.size()); },
            [](std::size_t) { return std::string(); }, {});
        progress.finish();
    }
    for (auto& fault : faults)
        if (!fault.empty()) result.problems.push_back(std::move(fault));
    try {
        checkSealAgainstManifest(tree, entries, publicKey);
    } catch (const std::exception& error) {
        const std::string fault = faultOf(error);
        result.problems.push_back(fault == error.what() ? fault : "The app's seal does not verify: " + fault);
    }
    return result;
}

}  // namespace

namespace {

// Step 1: the app judged as the launcher will judge it, its seal included, before
// anything is written. Returns its entries outside the seal's folder, not yet
// hashed.
std::vector<ManifestEntry> judgedApp(const fs::path& app, const Published& release, const std::string& minimumOs) {
    auto entries = listTree(app, sealFolder);
    validate(manifestDocument(withSealPlaceholder(entries), release.revision, release.version, release.sequence,
                              minimumOs),
             platform, architecture);
    if (!hasLauncher(entries)) throw std::runtime_error("The updated launcher is missing.");
    return entries;
}

// Step 3: the seal, from the digests the store took while it read each file, so
// that no byte of the app is hashed twice; the seal lists what each file is, not
// how the service stores it.
void sealStored(const fs::path& app, const SecretKey& key, std::vector<ManifestEntry> entries) {
    for (auto& entry : entries) {
        entry.zstd.reset();
        entry.chunks.clear();
    }
    writeSeal(app, key, entries);
}

// Step 4: the full inventory, seal included, each file with the digest and form
// it was stored with; the seal itself is stored here, a plain blob.
std::vector<ManifestEntry> fullInventory(const fs::path& app, const std::vector<ManifestEntry>& stored,
                                         const fs::path& blobs, Stored& tally) {
    std::unordered_map<std::string, const ManifestEntry*> byPath;
    for (const auto& entry : stored) byPath.emplace(entry.path, &entry);
    auto inventory = listTree(app);
    std::vector<ManifestEntry> seal;
    for (auto& entry : inventory) {
        if (entry.type != EntryType::File) continue;
        if (entry.path == sealPath) {
            seal.push_back(entry);
            continue;
        }
        const auto found = byPath.find(entry.path);
        if (found == byPath.end() || found->second->bytes != entry.bytes)
            throw std::runtime_error(app.string() + " changed while it was published; publish again.");
        entry = *found->second;
    }
    if (seal.size() != 1) throw std::runtime_error(app.string() + " changed while it was published; publish again.");
    const Stored sealStored = storeContents(app, seal, blobs, {}, sealPath);
    tally.newBlobs += sealStored.newBlobs;
    tally.keptBlobs += sealStored.keptBlobs;
    tally.storedBytes += sealStored.storedBytes;
    for (auto& entry : inventory) {
        if (entry.path == sealPath) entry = seal.front();
    }
    return inventory;
}

// The signed manifest and channel texts of a release, read back the way the
// launcher will before they reach the tree.
struct SignedRelease {
    std::string manifest;
    std::string channel;
};

// Step 5: the manifest of the stored inventory and the channel that names it.
SignedRelease signRelease(std::vector<ManifestEntry> inventory, Published& release, const std::string& minimumOs,
                          const SecretKey& key, std::chrono::seconds lifetime) {
    const ReleaseManifest manifest = manifestDocument(std::move(inventory), release.revision, release.version,
                                                      release.sequence, minimumOs);
    validate(manifest, platform, architecture);
    json document = manifest.header;
    document["files"] = filesJson(manifest.files);
    SignedRelease signedRelease;
    signedRelease.manifest = signEnvelope(document.dump(), key);
    json().swap(document);
    if (signedRelease.manifest.size() > maxManifestBytes)
        throw std::runtime_error("The signed manifest is larger than the launcher accepts (64 MiB).");
    release.manifest = sha256Hex(signedRelease.manifest);
    release.expires = utcTimeText(utcNow() + lifetime);

    const json channel = {{"schema", manifest.header.at("schema")},
                          {"protocol", protocolVersion},
                          {"platform", platform},
                          {"architecture", architecture},
                          {"minimum_os", minimumOs},
                          {"sequence", release.sequence},
                          {"revision", release.revision},
                          {"manifest", release.manifest},
                          {"version", release.version},
                          {"expires", release.expires}};
    signedRelease.channel = signEnvelope(channel.dump(), key);
    if (signedRelease.channel.size() > maxChannelBytes)
        throw std::runtime_error("The signed channel is larger than the launcher accepts (64 KiB).");
    const std::string publicKey = key.publicKeyHex();
    checkChannelDocument(envelope(signedRelease.channel, publicKey));
    verifiedReleaseManifest(signedRelease.manifest, channel, publicKey);
    return signedRelease;
}

// Step 6: the manifest; then the whole release as the launcher will read it
// before the channel names it, so that a fault found now leaves the current
// channel in place; then the channel. Each blob was proven when it was stored
// or kept: here they need only be in place.
void writeRelease(const fs::path& tree, const SignedRelease& signedRelease, const Published& release,
                  const SecretKey& key) {
    const std::string publicKey = key.publicKeyHex();
    writePublished(manifestsFolder(tree) / release.manifest, signedRelease.manifest);
    writePublished(manifestsFolder(tree) / (release.manifest + std::string(compressedManifestSuffix)),
                   compressedManifest(signedRelease.manifest));
    syncDirectory(manifestsFolder(tree));
    const Verified checked = verifyRelease(*folderReader(tree), signedRelease.channel, publicKey, BlobCheck::Present);
    if (!checked.problems.empty()) throw std::runtime_error(checked.problems.front());
    placeKeyDocument(tree, key);
    writePublished(channelFile(tree), signedRelease.channel);
    syncDirectory(channelFile(tree).parent_path());
}

}  // namespace

// Blobs first, then the manifest, then the channel: whatever a reader of the tree
// finds named is already in place and durable.
Published publishRelease(const fs::path& app, const fs::path& tree, const SecretKey& key, const std::string& minimumOs,
                         std::chrono::seconds lifetime) {
    versionParts(minimumOs);
    const json identity = json::parse(read(app / releasePath));
    Published result;
    result.revision = identity.at("revision").get<std::string>();
    result.version = identity.at("version").get<std::string>();

    for (const auto& folder : {blobsFolder(tree), manifestsFolder(tree), channelFile(tree).parent_path()})
        fs::create_directories(folder);
    PublishLock lock(tree / "updates");
    // A release signed by a newly delegated key follows one signed by the key before it.
    const ReleaseKeys treeKeys = publisherKeys(tree, key);
    result.sequence = nextSequence(tree, treeKeys);

    std::vector<ManifestEntry> entries = judgedApp(app, result, minimumOs);

    // Step 2: every file read once, hashed once, and stored where the release
    // published before did not store its bytes already.
    Stored stored = storeContents(app, entries, blobsFolder(tree), currentEntries(tree, treeKeys), {});
    sealStored(app, key, entries);
    std::vector<ManifestEntry> inventory = fullInventory(app, entries, blobsFolder(tree), stored);
    result.entries = inventory.size();
    result.newBlobs = stored.newBlobs;
    result.keptBlobs = stored.keptBlobs;
    result.storedBytes = stored.storedBytes;
    // The blobs, durable before anything names them.
    syncFileSystem(blobsFolder(tree));
    syncDirectory(blobsFolder(tree));

    writeRelease(tree, signRelease(std::move(inventory), result, minimumOs, key, lifetime), result, key);
    return result;
}

// The current release signed again under the next sequence: its manifest too,
// since a launcher holds the manifest's sequence equal to the channel's. The
// contents are the release's own and already in place.
Published refreshTree(const fs::path& tree, const SecretKey& key, std::chrono::seconds lifetime) {
    const fs::path file = channelFile(tree);
    if (!fs::exists(fs::symlink_status(file)))
        throw std::runtime_error("There is no channel at " + file.string() + ".");
    PublishLock lock(tree / "updates");
    Published result;
    const ReleaseKeys treeKeys = publisherKeys(tree, key);
    result.sequence = nextSequence(tree, treeKeys);
    // Past its expiry or not, the channel must otherwise be one the launcher takes:
    // refreshing is how a lapsed channel is brought back.
    const json channel = envelope(read(file), treeKeys);
    checkChannelDocument(channel);
    const fs::path manifest = manifestsFolder(tree) / channel.at("manifest").get<std::string>();
    if (!fs::is_regular_file(fs::symlink_status(manifest)))
        throw std::runtime_error("The channel names a missing manifest: " + manifest.string());
    ReleaseManifest current = verifiedReleaseManifest(read(manifest), channel, treeKeys);
    result.revision = channel.at("revision").get<std::string>();
    result.version = channel.at("version").get<std::string>();
    result.entries = current.files.size();
    writeRelease(tree,
                 signRelease(std::move(current.files), result, channel.at("minimum_os").get<std::string>(), key,
                             lifetime),
                 result, key);
    return result;
}

RefreshedRelease refreshRelease(const std::string& channelText, const std::string& manifestText,
                                const ReleaseKeys& keys, const SecretKey& key, std::chrono::seconds lifetime) {
    const json channel = envelope(channelText, keys);
    checkChannelDocument(channel);
    ReleaseManifest current = verifiedReleaseManifest(manifestText, channel, keys);
    RefreshedRelease refreshed;
    Published& result = refreshed.release;
    const auto sequence = channel.at("sequence").get<std::uint64_t>();
    if (sequence == std::numeric_limits<std::uint64_t>::max())
        throw std::runtime_error("The channel's sequence cannot grow any further.");
    result.sequence = sequence + 1;
    result.revision = channel.at("revision").get<std::string>();
    result.version = channel.at("version").get<std::string>();
    result.entries = current.files.size();
    SignedRelease signedRelease = signRelease(std::move(current.files), result,
                                              channel.at("minimum_os").get<std::string>(), key, lifetime);
    refreshed.manifest = std::move(signedRelease.manifest);
    refreshed.channel = std::move(signedRelease.channel);
    return refreshed;
}

Verified verifyTree(const std::string& tree, const std::string& publicKey, const std::string& caBundle) {
    const bool served = tree.rfind("https://", 0) == 0;
    const auto reader = served ? httpsReader(tree, caBundle) : folderReader(tree);
    const auto channelText = reader->document(channelPath(), maxChannelBytes);
    if (!channelText) throw std::runtime_error("There is no channel at " + reader->where(channelPath()) + ".");
    Verified verified = verifyRelease(*reader, *channelText, publicKey, BlobCheck::Whole);
    const std::string keys(keyDocumentPath);
    if (auto problem = keyDocumentProblem(reader->document(keys, maxKeyDocumentBytes), reader->where(keys), publicKey))
        verified.problems.push_back(std::move(*problem));
    return verified;
}

}  // namespace bwd::publish
