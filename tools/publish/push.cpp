#include "push.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/failure.hpp"
#include "core/locations.hpp"
#include "delegation.hpp"
#include "fs/atomic.hpp"
#include "fs/hash.hpp"
#include "progress.hpp"
#include "publish.hpp"
#include "push_record.hpp"
#include "release/channel.hpp"
#include "release/envelope.hpp"
#include "release/key_document.hpp"
#include "release/freshness.hpp"
#include "release/manifest.hpp"

namespace bwd::publish {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Contents, manifests and installers never change under their names: readers and
// edges keep them for a year without asking again.
constexpr const char* immutable = "public, max-age=31536000, immutable";
// The channel changes with every release. Five seconds at the edge and in a
// launcher: a push reaches every player within seconds, while a whole fleet
// checking at once costs the store one small conditional request (answered 304
// when nothing changed) per edge node every five seconds.
constexpr const char* shortLived = "public, max-age=5, must-revalidate";

struct Item {
    std::string relative;  // path in the tree, and in the bucket below the prefix
    fs::path file;
    std::uint64_t bytes = 0;
    // Its headers; `headers.sha256` is the SHA-256 of the bytes, recorded with the
    // object, when it is known without reading the file.
    ObjectHeaders headers;
    // The name holds the SHA-256 of the bytes: checked before they are sent.
    bool contentAddressed = false;
};

// A multipart upload under way: its parts still to send, and those the store has.
struct Upload {
    const Item* item = nullptr;
    std::string id;
    std::vector<UploadedPart> parts;  // indexed by part number - 1
    std::vector<int> missing;
};

// Runs task(0..count-1) on up to `jobs` threads; the calling thread hears `tick`
// about ten times a second until all are done. The first failure stops the tasks
// not yet started and is rethrown once every thread has ended.
void runParallel(std::size_t count, unsigned jobs, const std::function<void(std::size_t)>& task,
                 const std::function<void()>& tick) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr first;
    std::mutex mutex;
    std::condition_variable done;
    std::size_t running = 0;
    {
        std::vector<std::jthread> threads;
        const unsigned n = static_cast<unsigned>(std::min<std::size_t>(std::max(1u, jobs), count));
        running = n;
        for (unsigned t = 0; t < n; ++t) {
            threads.emplace_back([&] {
                while (!failed) {
                    const std::size_t index = next++;
                    if (index >= count) break;
                    try {
                        task(index);
                    } catch (...) {
                        std::lock_guard lock(mutex);
                        if (!first) first = std::current_exception();
                        failed = true;
                    }
                }
                std::lock_guard lock(mutex);
                if (--running == 0) done.notify_all();
            });
        }
        std::unique_lock lock(mutex);
        while (running != 0) {
            done.wait_for(lock, std::chrono::milliseconds(100));
            if (tick) {
                lock.unlock();
                tick();
                lock.lock();
            }
        }
    }
    if (first) std::rethrow_exception(first);
}

bool isDigestName(const std::string& name) { return isLowerHex(name, 64); }

// Content-addressed installer images: "<sha256>.dmg".
constexpr std::string_view imageSuffix = ".dmg";
bool isImageName(const std::string& name) {
    return name.size() == 64 + imageSuffix.size() && name.ends_with(imageSuffix) && isDigestName(name.substr(0, 64));
}

// A manifest's compressed form: "<sha256>.zst".
bool isCompressedManifestName(const std::string& name) {
    return name.size() == 64 + compressedManifestSuffix.size() && name.ends_with(compressedManifestSuffix) &&
           isDigestName(name.substr(0, 64));
}

// The digest a content-addressed name states.
std::string digestOfName(const fs::path& file) { return file.filename().string().substr(0, 64); }

// The files below `folder` of the tree whose names `named` accepts (every one
// when it is empty).
std::vector<Item> filesUnder(const fs::path& tree, const std::string& folder,
                             const std::function<bool(const std::string&)>& named, const ObjectHeaders& headers) {
    std::vector<Item> items;
    const fs::path root = tree / folder;
    if (!fs::is_directory(fs::symlink_status(root))) return items;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        const fs::file_status status = it->symlink_status();
        // Half-written files of a publish in progress, and its lock.
        if (!name.empty() && name.front() == '.') {
            if (fs::is_directory(status)) it.disable_recursion_pending();
            continue;
        }
        if (!fs::is_regular_file(status)) continue;
        if (named && !named(name)) continue;
        Item item;
        item.relative = fs::relative(it->path(), tree).generic_string();
        item.file = it->path();
        item.bytes = it->file_size();
        item.headers = headers;
        item.contentAddressed = static_cast<bool>(named);
        if (item.contentAddressed) item.headers.sha256 = digestOfName(item.file);
        items.push_back(std::move(item));
    }
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.relative < b.relative; });
    return items;
}

std::string contentTypeOf(const fs::path& file) {
    return file.extension() == ".dmg" ? "application/x-apple-diskimage" : "application/octet-stream";
}

// The tree's own release, checked before anything of it is sent: a channel that
// the launcher would refuse, or that names what the tree does not hold, must never
// reach the store.
json checkedChannel(const fs::path& tree, const std::string& channelText, const ReleaseKeys& publicKey) {
    json channel;
    try {
        channel = envelope(channelText, publicKey);
        checkChannelDocument(channel);
        checkFreshness(channel, utcNow());
    } catch (const std::exception& error) {
        throw std::runtime_error("The tree's channel does not verify (" + std::string(error.what()) +
                                 "); nothing was pushed.");
    }
    const fs::path manifestFile = tree / "updates/manifests" / channel.at("manifest").get<std::string>();
    if (!fs::is_regular_file(fs::symlink_status(manifestFile)))
        throw std::runtime_error("The tree's channel names a missing manifest: " + manifestFile.string());
    const ReleaseManifest manifest = verifiedReleaseManifest(read(manifestFile), channel, publicKey);
    for (const auto& entry : manifest.files) {
        if (entry.type != EntryType::File) continue;
        for (const StoredBlob& stored : blobsOf(entry)) {
            const fs::path blob = tree / "updates/blobs" / stored.sha256;
            struct stat info {};
            if (::stat(blob.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
                static_cast<std::uint64_t>(info.st_size) != stored.bytes)
                throw std::runtime_error("The tree's manifest names a missing blob: " + blob.string());
        }
    }
    return channel;
}

// Refuses to step the store's channel back, to replace it with another release of
// the same sequence (another publisher's), or to replace one signed with another key.
void checkStoreChannel(const std::optional<StoredObject>& stored, const std::string& channelText,
                       std::uint64_t sequence, const ReleaseKeys& publicKey) {
    if (!stored || stored->bytes == channelText) return;
    std::uint64_t current = 0;
    try {
        current = envelope(stored->bytes, publicKey).at("sequence").get<std::uint64_t>();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "The store's channel: %s\n", error.what());
        throw Failure(FailureKind::Unexpected,
                      "The store's channel does not verify with this key; refusing to replace it.");
    }
    if (current > sequence)
        throw Failure(FailureKind::Unexpected, "The store's channel is newer (sequence " + std::to_string(current) +
                                                   ") than the tree's (sequence " + std::to_string(sequence) +
                                                   "); refusing to replace it.");
    if (current == sequence)
        throw Failure(FailureKind::Unexpected, "The store's channel is another release of the same sequence (" +
                                                   std::to_string(current) +
                                                   "), pushed by another publisher; refusing to replace it.");
}

void checkDigest(const Item& item) {
    if (hashFile(item.file) != item.headers.sha256)
        throw std::runtime_error(item.file.string() + " does not match its name; publish the release again.");
}

// Writes the channel only over the channel the store holds as it is read here (its
// ETag in If-Match, or If-None-Match: * when there is none), so that of two pushes
// at once the older can never step the store back: when another push wrote in
// between, the store refuses (412), and the channel is read and judged again.
void writeChannel(const S3Client& store, const FileRange& body, const std::string& key, const std::string& channelText,
                  std::uint64_t sequence, const ReleaseKeys& publicKey, const PushOptions& options, Pushed& result) {
    const ObjectHeaders headers{"application/json", shortLived, options.publicRead, sha256Hex(channelText)};
    if (options.unconditional) {
        store.putObject(key, body, headers, {});
        ++result.uploaded;
        result.bytes += body.size;
        return;
    }
    // Each refusal means another push wrote a channel meanwhile; a few in a row
    // would take a crowd of publishers, and asking on could go on for ever.
    constexpr int rounds = 8;
    for (int round = 1;; ++round) {
        const auto stored = store.object(key, maxChannelBytes);
        if (stored && stored->bytes == channelText) {
            ++result.present;
            return;
        }
        checkStoreChannel(stored, channelText, sequence, publicKey);
        if (store.putObjectIf(key, body, headers, {stored ? stored->etag : std::string()})) {
            ++result.uploaded;
            result.bytes += body.size;
            return;
        }
        if (round == rounds)
            throw Failure(FailureKind::ServiceUnavailable,
                          "The store's channel changed " + std::to_string(rounds) +
                              " times while this push wrote its own; the channel was not replaced. Push again.");
        std::printf("The store's channel changed while this push wrote its own; reading it again.\n");
    }
}

// What the store holds below a folder of the tree, learnt from the bucket's
// listing: a thousand objects a request instead of a HEAD request each. A store
// that does not let the keys list the bucket is asked object by object.
using Listing = std::optional<std::map<std::string, ListedObject>>;

class StagePush {
public:
    StagePush(const S3Client& store, const PushOptions& options, const Listing& listing, PushRecord& record,
              Pushed& result)
        : store_(store), options_(options), listing_(listing), record_(record), result_(result) {}

    // Sends the items the store lacks, and returns once every one is in place.
    void run(const std::string& action, const std::vector<Item>& items) {
        if (items.empty()) return;
        // Which objects the store lacks, and for large ones, what an earlier push
        // already sent of them.
        std::vector<char> needed(items.size(), 0);
        std::vector<Upload> uploads(items.size());
        runParallel(items.size(), options_.jobs, [&](std::size_t i) { plan(items[i], needed[i], uploads[i]); }, {});

        struct Task {
            std::size_t item;
            int part;  // 0: the whole object in one request
        };
        std::vector<Task> tasks;
        std::uint64_t total = 0;
        std::size_t files = 0;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (!needed[i]) {
                ++result_.present;
                continue;
            }
            ++files;
            if (uploads[i].item) {
                for (const int part : uploads[i].missing) {
                    tasks.push_back({i, part});
                    total += partRange(items[i], part).size;
                }
                result_.resumedParts += uploads[i].parts.size() - uploads[i].missing.size();
            } else {
                tasks.push_back({i, 0});
                total += items[i].bytes;
            }
        }
        if (files == 0) return;

        ConsoleProgress progress(action);
        std::atomic<std::int64_t> sent{0};
        std::atomic<std::size_t> finished{0};
        const SentBytes count = [&](std::int64_t bytes) { sent += bytes; };
        const auto tick = [&] {
            progress.update(static_cast<std::uint64_t>(std::max<std::int64_t>(0, sent.load())), total, finished.load(),
                            files);
        };
        runParallel(
            tasks.size(), options_.jobs,
            [&](std::size_t t) {
                const Item& item = items[tasks[t].item];
                if (tasks[t].part == 0) {
                    if (item.contentAddressed) checkDigest(item);
                    record_.set(key(item),
                                store_.putObject(key(item), {item.file, 0, item.bytes}, item.headers, count));
                    ++finished;
                    return;
                }
                Upload& upload = uploads[tasks[t].item];
                const UploadedPart part = store_.putPart(key(item), upload.id, tasks[t].part,
                                                         partRange(item, tasks[t].part), count);
                // Each task writes its own slot: no two tasks share a part number.
                upload.parts[static_cast<std::size_t>(tasks[t].part - 1)] = part;
            },
            tick);
        std::vector<std::size_t> multipart;
        for (std::size_t i = 0; i < items.size(); ++i)
            if (needed[i] && uploads[i].item) multipart.push_back(i);
        runParallel(
            multipart.size(), options_.jobs,
            [&](std::size_t m) {
                const Upload& upload = uploads[multipart[m]];
                record_.set(key(*upload.item), store_.finishUpload(key(*upload.item), upload.id, upload.parts));
                ++finished;
            },
            tick);
        tick();
        progress.finish();
        result_.uploaded += files;
        result_.bytes += static_cast<std::uint64_t>(sent.load());
    }

private:
    std::string key(const Item& item) const { return store_.target().key(item.relative); }

    std::size_t partCount(const Item& item) const {
        return static_cast<std::size_t>((item.bytes + options_.partSize - 1) / options_.partSize);
    }

    FileRange partRange(const Item& item, int part) const {
        const std::uint64_t offset = static_cast<std::uint64_t>(part - 1) * options_.partSize;
        return {item.file, offset, std::min(options_.partSize, item.bytes - offset)};
    }

    // Whether the store holds the item: an object of its size that records the
    // item's digest, or that the listing shows with the ETag an earlier push
    // recorded for it. One whose size, digest or ETag disagrees (damaged, or put
    // there by other means) counts as missing and is sent again.
    bool held(const Item& item) const {
        if (item.headers.sha256.empty()) return false;
        if (listing_) {
            const auto found = listing_->find(key(item));
            if (found == listing_->end() || found->second.bytes != item.bytes) return false;
            if (record_.matches(key(item), found->second.etag)) return true;
        }
        const auto info = store_.objectInfo(key(item));
        if (!info || info->bytes != item.bytes || info->sha256 != item.headers.sha256) return false;
        record_.set(key(item), info->etag);
        return true;
    }

    void plan(const Item& item, char& needed, Upload& upload) const {
        if (held(item)) return;
        needed = 1;
        if (item.bytes <= options_.partSize) return;
        if (item.contentAddressed) checkDigest(item);
        upload.item = &item;
        upload.parts.resize(partCount(item));
        if (const auto id = store_.unfinishedUpload(key(item))) {
            upload.id = *id;
            for (const auto& part : store_.uploadedParts(key(item), *id)) {
                // A part of the size this push would send holds the same bytes: the
                // name fixes the content, and the part size fixes where each part
                // starts. Parts cut to another size are sent again.
                if (part.number < 1 || static_cast<std::size_t>(part.number) > upload.parts.size()) continue;
                if (part.bytes != partRange(item, part.number).size) continue;
                upload.parts[static_cast<std::size_t>(part.number - 1)] = part;
            }
        } else {
            upload.id = store_.startUpload(key(item), item.headers);
        }
        for (std::size_t i = 0; i < upload.parts.size(); ++i) {
            if (upload.parts[i].etag.empty()) upload.missing.push_back(static_cast<int>(i + 1));
        }
    }

    const S3Client& store_;
    const PushOptions& options_;
    const Listing& listing_;
    PushRecord& record_;
    Pushed& result_;
};

}  // namespace

Pushed pushTree(const fs::path& tree, const S3Client& store, const std::string& publicKey, const PushOptions& options) {
    if (options.partSize < minimumPartSize) throw std::runtime_error("Parts must be at least 5 MiB.");
    const auto started = std::chrono::steady_clock::now();
    const std::string channelRelative = "updates/" + std::string(platform) + "/latest.json";
    const fs::path channelFile = tree / channelRelative;
    if (!fs::is_regular_file(fs::symlink_status(channelFile)))
        throw std::runtime_error("There is no published release in " + tree.string() + " (no " + channelRelative +
                                 ").");
    const std::string channelText = read(channelFile);
    // The tree's key document may list the key that signed the store's channel
    // beside the one that signed the tree's: a push after a rotation.
    const ReleaseKeys keys = publisherKeys(tree, publicKey);
    const json channel = checkedChannel(tree, channelText, keys);

    Pushed result;
    result.sequence = channel.at("sequence").get<std::uint64_t>();
    const std::string channelKey = store.target().key(channelRelative);
    // Early, so that a push that cannot win sends nothing; the channel is read
    // again, and written only over what was read, once everything it names is in
    // place.
    checkStoreChannel(store.object(channelKey, maxChannelBytes), channelText, result.sequence, keys);
    if (!options.unconditional && !store.honoursWriteConditions(store.target().key(std::string(writeProbe))))
        throw Failure(FailureKind::Unexpected,
                      "The object store does not honour conditional writes (If-Match, If-None-Match), so this push "
                      "could replace a newer channel that another publisher wrote meanwhile; nothing was pushed. "
                      "Push with --unconditional when no one else publishes to this store.");

    const ObjectHeaders contentHeaders{"application/octet-stream", immutable, options.publicRead, {}};
    std::vector<Item> contents = filesUnder(tree, "updates/blobs", isDigestName, contentHeaders);
    // Installer images under their digests are immutable like any content; the
    // version path of each is only a pointer to the current image of that version
    // (rebuilt images replace it), so it lives briefly like the channel, and it goes
    // up after the image it holds.
    std::map<ino_t, std::string> imageDigests;
    for (auto& image : filesUnder(tree, "releases/images", isImageName, contentHeaders)) {
        struct stat info {};
        if (::stat(image.file.c_str(), &info) == 0) imageDigests.emplace(info.st_ino, image.headers.sha256);
        image.headers.contentType = contentTypeOf(image.file);
        contents.push_back(std::move(image));
    }
    std::vector<Item> pointers = filesUnder(tree, "updates/manifests", isDigestName, contentHeaders);
    // Each manifest's compressed form, named after the manifest, not after its own
    // bytes: its digest is taken from them.
    for (auto& packed : filesUnder(tree, "updates/manifests", isCompressedManifestName, contentHeaders)) {
        packed.headers.sha256 = hashFile(packed.file);
        pointers.push_back(std::move(packed));
    }
    for (auto& version : filesUnder(tree, "releases/versions", {}, contentHeaders)) {
        version.headers.contentType = contentTypeOf(version.file);
        version.headers.cacheControl = shortLived;
        // Written by `installer` as a link to its image: the image's name is its
        // digest. A copy made by other means has none and is always sent.
        struct stat info {};
        if (::stat(version.file.c_str(), &info) == 0) {
            const auto found = imageDigests.find(info.st_ino);
            if (found != imageDigests.end()) version.headers.sha256 = found->second;
        }
        pointers.push_back(std::move(version));
    }
    // The key document goes up before the channel: a channel signed by a newly
    // delegated key must never reach launchers ahead of the list that names it.
    const fs::path keysFile = tree / keyDocumentPath;
    if (fs::is_regular_file(fs::symlink_status(keysFile))) {
        Item keys;
        keys.relative = std::string(keyDocumentPath);
        keys.file = keysFile;
        keys.bytes = fs::file_size(keysFile);
        // Its digest lets a push leave in place the document the store holds already.
        keys.headers = {"application/json", shortLived, options.publicRead, hashFile(keysFile)};
        pointers.push_back(std::move(keys));
    }
    result.files = contents.size() + pointers.size() + 1;

    Listing listing = store.listObjects(store.target().key("updates/"));
    if (listing) {
        const auto installers = store.listObjects(store.target().key("releases/"));
        if (installers) listing->insert(installers->begin(), installers->end());
        else listing.reset();
    }
    PushRecord record(tree, store.target());
    // What this push learnt is kept even when it fails part way: the next one then
    // asks only about the rest.
    struct SaveRecord {
        const PushRecord& record;
        ~SaveRecord() {
            try {
                record.save();
            } catch (const std::exception& error) {
                // Losing the record costs the next push a request per object, nothing more.
                std::fprintf(stderr, "Could not keep the record of this push: %s\n", error.what());
            }
        }
    } saveRecord{record};
    StagePush push(store, options, listing, record, result);
    push.run("Uploading contents", contents);
    push.run("Uploading manifests", pointers);
    // The bytes checked above are the bytes sent: a publish that replaced the
    // channel meanwhile must not slip in unchecked.
    if (read(channelFile) != channelText)
        throw std::runtime_error("The tree's channel changed during the push; push again.");
    writeChannel(store, {channelFile, 0, channelText.size()}, channelKey, channelText, result.sequence, keys, options,
                 result);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return result;
}

Pushed refreshStore(const S3Client& store, const SecretKey& key, std::chrono::seconds lifetime,
                    const PushOptions& options) {
    const auto started = std::chrono::steady_clock::now();
    const std::string channelRelative = "updates/" + std::string(platform) + "/latest.json";
    const std::string channelKey = store.target().key(channelRelative);
    const auto stored = store.object(channelKey, maxChannelBytes);
    if (!stored) throw std::runtime_error("The store holds no channel at " + channelKey + "; push a release first.");
    if (!options.unconditional && !store.honoursWriteConditions(store.target().key(std::string(writeProbe))))
        throw Failure(FailureKind::Unexpected,
                      "The object store does not honour conditional writes (If-Match, If-None-Match), so this "
                      "refresh could replace a newer channel that another publisher wrote meanwhile; nothing was "
                      "written. Refresh with --unconditional when no one else publishes to this store.");

    // The keys the store's channel may carry: this one and those the store's key
    // document lists (a refresh with a newly delegated key).
    const auto keyDocument = store.object(store.target().key(std::string(keyDocumentPath)), maxKeyDocumentBytes);
    ReleaseKeys keys{{key.publicKeyHex()}};
    if (keyDocument) addListedKeys(keys, keyDocument->bytes, "the store");
    std::string manifestText;
    try {
        const json channel = envelope(stored->bytes, keys);
        const std::string relative = "updates/manifests/" + channel.at("manifest").get<std::string>();
        const auto manifest = store.object(store.target().key(relative), maxManifestBytes);
        if (!manifest) throw std::runtime_error("it names a missing manifest, " + relative);
        manifestText = manifest->bytes;
    } catch (const std::exception& error) {
        throw std::runtime_error("The store's channel cannot be refreshed (" + std::string(error.what()) +
                                 "); nothing was written.");
    }
    // Its contents stay as they are; the manifest and the channel are signed again.
    const RefreshedRelease refreshed = refreshRelease(stored->bytes, manifestText, keys, key, lifetime);
    std::string().swap(manifestText);

    // The two texts go up as a push sends them: from files (in a private folder of
    // this run's own), the manifest (named by its digest, immutable) before the
    // channel that names it.
    std::string folder = (fs::temp_directory_path() / "bwd-refresh-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr)
        throw std::runtime_error("Cannot make a scratch folder in " + folder + ".");
    struct Remove {
        fs::path folder;
        ~Remove() {
            std::error_code ignored;  // scratch copies of what the store now holds
            fs::remove_all(folder, ignored);
        }
    } remove{folder};
    const fs::path manifestFile = remove.folder / "manifest";
    const fs::path channelFile = remove.folder / "channel.json";
    atomicWrite(manifestFile, refreshed.manifest);
    atomicWrite(channelFile, refreshed.channel);

    Pushed result;
    result.sequence = refreshed.release.sequence;
    result.files = 2;
    store.putObject(store.target().key("updates/manifests/" + refreshed.release.manifest),
                    {manifestFile, 0, refreshed.manifest.size()},
                    {"application/octet-stream", immutable, options.publicRead, refreshed.release.manifest}, {});
    ++result.uploaded;
    result.bytes += refreshed.manifest.size();
    // Its compressed form, which launchers ask for first, beside it.
    const std::string packed = compressedManifest(refreshed.manifest);
    const fs::path packedFile = remove.folder / "manifest.zst";
    atomicWrite(packedFile, packed);
    store.putObject(store.target().key("updates/manifests/" + refreshed.release.manifest +
                                       std::string(compressedManifestSuffix)),
                    {packedFile, 0, packed.size()},
                    {"application/octet-stream", immutable, options.publicRead, sha256Hex(packed)}, {});
    ++result.files;
    ++result.uploaded;
    result.bytes += packed.size();
    writeChannel(store, {channelFile, 0, refreshed.channel.size()}, channelKey, refreshed.channel, result.sequence,
                 keys, options, result);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return result;
}

}  // namespace bwd::publish
