#include "push.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/locations.hpp"
#include "fs/hash.hpp"
#include "progress.hpp"
#include "release/channel.hpp"
#include "release/envelope.hpp"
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
    ObjectHeaders headers;
    // The name is the SHA-256 of the bytes: checked before they are sent.
    bool contentAddressed = false;
    // Never changes under its name: an object of the same size is taken as this one.
    bool immutable = true;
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

std::vector<Item> filesUnder(const fs::path& tree, const std::string& folder, bool digestNamesOnly,
                             const ObjectHeaders& headers) {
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
        if (digestNamesOnly && !isDigestName(name)) continue;
        Item item;
        item.relative = fs::relative(it->path(), tree).generic_string();
        item.file = it->path();
        item.bytes = it->file_size();
        item.headers = headers;
        item.contentAddressed = digestNamesOnly;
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
json checkedChannel(const fs::path& tree, const std::string& channelText, const std::string& publicKey) {
    json channel;
    try {
        channel = envelope(channelText, publicKey);
        checkChannelDocument(channel);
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

// Refuses to step the store's channel back, or to replace one signed with another key.
void checkStoreChannel(const std::optional<std::string>& stored, std::uint64_t sequence,
                       const std::string& publicKey) {
    if (!stored) return;
    std::uint64_t current = 0;
    try {
        current = envelope(*stored, publicKey).at("sequence").get<std::uint64_t>();
    } catch (const std::exception& error) {
        throw std::runtime_error("The store's channel does not verify with this key (" + std::string(error.what()) +
                                 "); refusing to replace it.");
    }
    if (current > sequence)
        throw std::runtime_error("The store's channel is newer (sequence " + std::to_string(current) +
                                 ") than the tree's (sequence " + std::to_string(sequence) +
                                 "); refusing to replace it.");
}

void checkDigest(const Item& item) {
    if (hashFile(item.file) != item.file.filename().string())
        throw std::runtime_error(item.file.string() + " does not match its name; publish the release again.");
}

// What the store holds below a folder of the tree, learnt from the bucket's
// listing: a thousand objects a request instead of a HEAD request each. A store
// that does not let the keys list the bucket is asked object by object.
using Listing = std::optional<std::map<std::string, std::uint64_t>>;

class StagePush {
public:
    StagePush(const S3Client& store, const PushOptions& options, const Listing& listing, Pushed& result)
        : store_(store), options_(options), listing_(listing), result_(result) {}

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
            progress.update(static_cast<std::uint64_t>(std::max<std::int64_t>(0, sent.load())), total,
                            finished.load(), files);
        };
        runParallel(
            tasks.size(), options_.jobs,
            [&](std::size_t t) {
                const Item& item = items[tasks[t].item];
                if (tasks[t].part == 0) {
                    if (item.contentAddressed) checkDigest(item);
                    store_.putObject(key(item), {item.file, 0, item.bytes}, item.headers, count);
                    ++finished;
                    return;
                }
                Upload& upload = uploads[tasks[t].item];
                const UploadedPart part =
                    store_.putPart(key(item), upload.id, tasks[t].part, partRange(item, tasks[t].part), count);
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
                store_.finishUpload(key(*upload.item), upload.id, upload.parts);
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

    void plan(const Item& item, char& needed, Upload& upload) const {
        if (item.immutable) {
            std::optional<std::uint64_t> size;
            if (listing_) {
                const auto found = listing_->find(key(item));
                if (found != listing_->end()) size = found->second;
            } else {
                size = store_.objectSize(key(item));
            }
            if (size == item.bytes) return;
        }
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
    Pushed& result_;
};

}  // namespace

Pushed pushTree(const fs::path& tree, const S3Client& store, const std::string& publicKey,
                const PushOptions& options) {
    if (options.partSize < minimumPartSize) throw std::runtime_error("Parts must be at least 5 MiB.");
    const auto started = std::chrono::steady_clock::now();
    const std::string channelRelative = "updates/" + std::string(platform) + "/latest.json";
    const fs::path channelFile = tree / channelRelative;
    if (!fs::is_regular_file(fs::symlink_status(channelFile)))
        throw std::runtime_error("There is no published release in " + tree.string() + " (no " +
                                 channelRelative + ").");
    const std::string channelText = read(channelFile);
    const json channel = checkedChannel(tree, channelText, publicKey);

    Pushed result;
    result.sequence = channel.at("sequence").get<std::uint64_t>();
    const std::string channelKey = store.target().key(channelRelative);
    const auto stored = store.object(channelKey, maxChannelBytes);
    checkStoreChannel(stored, result.sequence, publicKey);

    const ObjectHeaders contentHeaders{"application/octet-stream", immutable, options.publicRead};
    std::vector<Item> contents = filesUnder(tree, "updates/blobs", /*digestNamesOnly=*/true, contentHeaders);
    for (auto& installer : filesUnder(tree, "releases", /*digestNamesOnly=*/false, contentHeaders)) {
        installer.headers.contentType = contentTypeOf(installer.file);
        contents.push_back(std::move(installer));
    }
    const std::vector<Item> manifests =
        filesUnder(tree, "updates/manifests", /*digestNamesOnly=*/true, contentHeaders);
    result.files = contents.size() + manifests.size() + 1;

    Listing listing = store.listObjects(store.target().key("updates/"));
    if (listing) {
        const auto installers = store.listObjects(store.target().key("releases/"));
        if (installers) listing->insert(installers->begin(), installers->end());
        else listing.reset();
    }
    StagePush push(store, options, listing, result);
    push.run("Uploading contents", contents);
    push.run("Uploading manifests", manifests);
    if (stored == channelText) {
        ++result.present;
    } else {
        Item item;
        item.relative = channelRelative;
        item.file = channelFile;
        item.bytes = channelText.size();
        item.headers = {"application/json", shortLived, options.publicRead};
        item.immutable = false;
        // The bytes checked above are the bytes sent: a publish that replaced the
        // channel meanwhile must not slip in unchecked.
        if (read(channelFile) != channelText)
            throw std::runtime_error("The tree's channel changed during the push; push again.");
        push.run("Uploading the channel", {item});
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return result;
}

}  // namespace bwd::publish
