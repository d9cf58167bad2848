/*
 * Deletes old manifests and the blobs no kept release needs, with one algorithm for a local tree
 * and an object store. pruneTree and pruneStore each fill a Place with list, read and remove, and
 * prune works through those alone. It finds the current release from the signed channel, verifies
 * the manifests, chooses which to keep, collects their blobs, and only then removes manifests and
 * after them blobs. Only names that are 64 lowercase hex digits are listed, so other files in
 * those folders are not candidates.
 */
#include "prune.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>

#include "core/failure.hpp"
#include "core/locations.hpp"
#include "fs/hash.hpp"
#include "publish_lock.hpp"
#include "release/channel.hpp"
#include "release/envelope.hpp"
#include "release/manifest.hpp"

namespace bwd::publish {
namespace fs = std::filesystem;

namespace {

constexpr const char* manifestsFolder = "updates/manifests/";
constexpr const char* blobsFolder = "updates/blobs/";

struct Object {
    std::uint64_t bytes = 0;
    std::int64_t changed = 0;  // seconds since 1970
};

// What a prune needs of where the release lives: a folder or a store's prefix.
struct Place {
    // Digest-named objects of a folder ("updates/blobs/"), by name.
    std::function<std::map<std::string, Object>(const std::string& folder)> list;
    // A document, none when it is not there.
    std::function<std::optional<std::string>(const std::string& relative, std::uint64_t maxBytes)> read;
    std::function<void(const std::string& relative)> remove;
};

std::string channelPath() { return "updates/" + std::string(platform) + "/latest.json"; }

// The checks of the channel and the manifests all come before the first removal, so a throw from
// them leaves everything in place. Keep that order when adding a check.
Pruned prune(const Place& place, const std::string& publicKey, const PruneOptions& options) {
    if (options.keep == 0) throw std::runtime_error("At least one release must be kept.");
    const auto channelText = place.read(channelPath(), maxChannelBytes);
    if (!channelText) throw std::runtime_error("There is no channel: nothing tells which release is current.");
    std::string current;
    try {
        current = envelope(*channelText, publicKey).at("manifest").get<std::string>();
    } catch (const std::exception& error) {
        // The exact reason goes to stderr, because the Failure thrown next carries only a fixed
        // sentence.
        std::fprintf(stderr, "The channel: %s\n", error.what());
        throw Failure(FailureKind::Unexpected,
                      "The channel does not verify with this key; nothing tells which release is current, so "
                      "nothing was removed.");
    }

    // Every manifest by sequence; the blobs of the newest `keep` (and of the
    // current one) stay.
    Pruned result;
    const auto manifests = place.list(manifestsFolder);
    // Sorted with the highest sequence first, which the choice of kept releases below depends on.
    // A multimap, so two manifests with the same sequence both stay in view.
    std::multimap<std::uint64_t, std::string, std::greater<>> bySequence;
    std::map<std::string, std::vector<std::string>> blobsOfManifest;
    for (const auto& [name, object] : manifests) {
        try {
            const auto text = place.read(manifestsFolder + name, maxManifestBytes);
            // The name must be the SHA-256 of the bytes, since the channel refers to a manifest by
            // that digest.
            if (!text || sha256Hex(*text) != name) throw std::runtime_error("does not match its name");
            const ReleaseManifest manifest = readManifest(verifiedPayload(*text, publicKey), platform, architecture);
            bySequence.emplace(manifest.header.at("sequence").get<std::uint64_t>(), name);
            // An entry here also marks the manifest as verified, even when it names no blobs. The
            // test of the current release and the removal loop both rely on that.
            auto& blobs = blobsOfManifest[name];
            for (const auto& entry : manifest.files) {
                if (entry.type != EntryType::File) continue;
                for (const StoredBlob& blob : blobsOf(entry)) blobs.push_back(blob.sha256);
            }
        } catch (const std::exception&) {
            // A manifest too large to read lands here as well. It does not stop the prune, and
            // without a verified entry it is passed over by the removal loop.
            result.unreadable.push_back(manifestsFolder + name);
        }
    }
    // Without the current manifest's list, the blobs of the release in use would look unneeded and
    // could be removed.
    if (!blobsOfManifest.count(current))
        throw Failure(FailureKind::Unexpected,
                      "The manifest the channel names is missing or does not verify; nothing was removed.");
    std::set<std::string> keptManifests{current};
    for (const auto& [sequence, name] : bySequence) {
        // The current release is in the set from the start and takes one of the places. With keep
        // 3, sequences 9 to 5 and 5 current, the loop adds 9 and 8, skips 7 and 6, and 5 stays.
        if (keptManifests.size() >= options.keep && !keptManifests.count(name)) continue;
        keptManifests.insert(name);
    }
    std::set<std::string> keptBlobs;
    for (const auto& [sequence, name] : bySequence) {
        if (!keptManifests.count(name)) continue;
        result.keptSequences.push_back(sequence);
        keptBlobs.insert(blobsOfManifest[name].begin(), blobsOfManifest[name].end());
    }

    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // An object of unknown age is taken as young.
    const auto old = [&](const Object& object) {
        // The limit itself counts as old: with a grace of 86400 and now at 1000000, an object
        // changed at 913600 may go and one changed at 913601 stays.
        return object.changed > 0 && object.changed + options.graceSeconds <= now;
    };
    // Manifests first: a manifest never names a blob that is gone while it is there.
    for (const auto& [name, object] : manifests) {
        if (keptManifests.count(name) || !blobsOfManifest.count(name) || !old(object)) continue;
        // Its compressed form first, so that none outlives the manifest it holds.
        place.remove(manifestsFolder + name + std::string(compressedManifestSuffix));
        place.remove(manifestsFolder + name);
        result.removed.push_back(manifestsFolder + name);
        ++result.manifests;
        result.bytes += object.bytes;
    }
    // A blob shared by a removed release and a kept one stays, because only the kept releases'
    // names are consulted.
    for (const auto& [name, object] : place.list(blobsFolder)) {
        if (keptBlobs.count(name) || !old(object)) continue;
        place.remove(blobsFolder + name);
        result.removed.push_back(blobsFolder + name);
        ++result.blobs;
        result.bytes += object.bytes;
    }
    return result;
}

}  // namespace

Pruned pruneTree(const fs::path& tree, const std::string& publicKey, const PruneOptions& options) {
    if (!fs::is_directory(tree / "updates")) throw std::runtime_error(tree.string() + " holds no published release.");
    // Held until prune returns. publishRelease and refreshTree take the same lock, so the channel
    // cannot move to another release between reading it and removing.
    const PublishLock lock(tree / "updates");
    Place place;
    place.list = [&](const std::string& folder) {
        std::map<std::string, Object> objects;
        for (const auto& entry : fs::directory_iterator(tree / folder)) {
            const std::string name = entry.path().filename().string();
            struct stat info {};
            // lstat does not follow links, so a symbolic link is skipped whatever it points to.
            // Compressed manifests carry a suffix and fail the name test, which is why prune
            // removes them by path.
            if (!isLowerHex(name, 64) || ::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
            objects[name] = {static_cast<std::uint64_t>(info.st_size), static_cast<std::int64_t>(info.st_mtime)};
        }
        return objects;
    };
    place.read = [&](const std::string& relative, std::uint64_t maxBytes) -> std::optional<std::string> {
        const fs::path file = tree / relative;
        // A link or a folder counts as absent, like a missing file. The size is tested next,
        // before the content is loaded into memory.
        if (!fs::is_regular_file(fs::symlink_status(file))) return std::nullopt;
        if (fs::file_size(file) > maxBytes) throw std::runtime_error(file.string() + " is too large.");
        return read(file);
    };
    // For a missing file fs::remove returns false instead of throwing, so a manifest without a
    // compressed form does not stop the prune.
    place.remove = [&](const std::string& relative) { fs::remove(tree / relative); };
    return prune(place, publicKey, options);
}

// Unlike pruneTree this takes no lock, so the grace period has to cover a push that is still
// running.
Pruned pruneStore(const S3Client& store, const std::string& publicKey, const PruneOptions& options) {
    Place place;
    place.list = [&](const std::string& folder) {
        const std::string prefix = store.target().key(folder);
        const auto listed = store.listObjects(prefix);
        // A refused listing must not pass for an empty folder, so it ends the prune.
        if (!listed)
            throw std::runtime_error("The object store does not let these keys list " + store.target().bucket +
                                     "; nothing was removed.");
        std::map<std::string, Object> objects;
        for (const auto& [key, object] : *listed) {
            // Listed keys are full keys, so the prefix is cut off to get the bare name. A key in a
            // deeper folder still holds a slash and fails the hex test.
            const std::string name = key.substr(prefix.size());
            if (isLowerHex(name, 64)) objects[name] = {object.bytes, object.changed};
        }
        return objects;
    };
    place.read = [&](const std::string& relative, std::uint64_t maxBytes) -> std::optional<std::string> {
        auto object = store.object(store.target().key(relative), maxBytes);
        if (!object) return std::nullopt;
        return std::move(object->bytes);
    };
    place.remove = [&](const std::string& relative) { store.deleteObject(store.target().key(relative)); };
    return prune(place, publicKey, options);
}

}  // namespace bwd::publish
