#include "release/seal.hpp"

#include <sys/stat.h>

#include <bwd/settings.hpp>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <stdexcept>
#include <unordered_map>

#include "core/locations.hpp"
#include "fs/atomic.hpp"
#include "fs/link_walk.hpp"
#include "release/envelope.hpp"
#include "release/inventory.hpp"
#include "release/key_document.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

bool isRealDirectory(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isRegularFile(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The seal folder may hold the seal and nothing else: a file put beside it would
// otherwise ride along unchecked.
bool onlySealInFolder(const fs::path& app) {
    const fs::path folder = app / sealFolder;
    if (!isRealDirectory(folder) || !isRegularFile(app / sealPath)) return false;
    for (const auto& item : fs::directory_iterator(folder)) {
        if (item.path().filename() != "seal") return false;
    }
    return true;
}

// Metadata first, so that a tree that differs in shape is refused without hashing.
bool sameShape(const ManifestEntry& sealed, const ManifestEntry& actual) {
    if (sealed.type != actual.type) return false;
    switch (actual.type) {
    case EntryType::File:
        return sealed.mode == actual.mode && sealed.bytes == actual.bytes;
    case EntryType::Directory:
        return sealed.mode == actual.mode;
    case EntryType::Symlink:
        // A link's own permission bits are not something an installation can set.
        return sealed.target == actual.target;
    }
    return false;
}

// Stands in for a progress sink's own exception while it crosses the checks, whose
// failures all become one message; the sink's exception (a cancellation) is
// rethrown unchanged.
struct SinkThrew {};

// Whether every link of the tree, followed through the links it meets on the way,
// stays inside the app. Each link matching its seal is not enough: a seal made from
// a tree with a link that climbs out would vouch for it, and a pair of links that
// each stay inside as text can together leave.
bool linksStayInside(const std::vector<ManifestEntry>& entries) {
    std::unordered_map<std::string, std::string_view> targets;
    for (const ManifestEntry& entry : entries)
        if (entry.type == EntryType::Symlink) targets.emplace(entry.path, entry.target);
    const auto targetOf = [&](const std::string& path) -> std::optional<std::string_view> {
        const auto link = targets.find(path);
        if (link == targets.end()) return std::nullopt;
        return link->second;
    };
    const auto fail = [](LinkFault) { throw std::runtime_error("Escaping symlink."); };
    LinkWalk walk(targetOf, fail);
    for (const auto& [path, target] : targets) walk.check(path, target);
    return true;
}

}  // namespace

void writeSeal(const fs::path& app, const SecretKey& key, const TextProgress& progress) {
    auto entries = listTree(app, sealFolder);
    HashProgress hashing;
    if (progress) hashing = [&](std::uint64_t, std::uint64_t) { progress("Sealing " + app.filename().string() + "..."); };
    hashFiles(app, entries, hashing);
    writeSeal(app, key, entries);
}

void writeSeal(const fs::path& app, const SecretKey& key, const std::vector<ManifestEntry>& entries) {
    if (!isRealDirectory(app / "Contents")) throw std::runtime_error(app.string() + " has no Contents folder.");
    const fs::path folder = app / sealFolder;
    if (fs::exists(fs::symlink_status(folder))) {
        if (!isRealDirectory(folder)) throw std::runtime_error(folder.string() + " is not a folder.");
        for (const auto& item : fs::directory_iterator(folder)) {
            if (item.path().filename() != "seal")
                throw std::runtime_error(folder.string() + " holds other files than the seal.");
        }
    }

    const nlohmann::json payload = {{"schema", sealSchema}, {"files", filesJson(entries)}};
    fs::create_directory(folder);
    atomicWrite(app / sealPath, signEnvelope(payload.dump(), key));
    // atomicWrite creates private files; the seal is as readable as the rest of the app.
    fs::permissions(app / sealPath, fs::perms(0644));
}

namespace {

template <typename Keys>
void verifySealWith(const fs::path& app, const Keys& key, const TextProgress& progress, const KnownDigest& known) {
    std::exception_ptr sinkError;
    TextProgress guarded;
    if (progress) {
        guarded = [&](const std::string& text) {
            try {
                progress(text);
            } catch (...) {
                sinkError = std::current_exception();
                throw SinkThrew{};
            }
        };
    }

    bool intact = false;
    try {
        if (onlySealInFolder(app)) {
            const std::vector<ManifestEntry> entries = sealEntries(read(app / sealPath), key);
            // The entries stay in place while the table refers to their paths.
            std::unordered_map<std::string_view, const ManifestEntry*> sealed;
            sealed.reserve(entries.size());
            bool unique = true;
            for (const ManifestEntry& entry : entries) unique = unique && sealed.emplace(entry.path, &entry).second;

            auto actual = listTree(app, sealFolder);
            intact = unique && actual.size() == sealed.size();
            for (std::size_t i = 0; intact && i < actual.size(); ++i) {
                const auto found = sealed.find(actual[i].path);
                intact = found != sealed.end() && sameShape(*found->second, actual[i]);
            }
            intact = intact && linksStayInside(actual);
            for (std::size_t i = 0; intact && i < actual.size(); ++i) {
                if (actual[i].type != EntryType::File) continue;
                std::optional<std::string> digest;
                if (known) digest = known(actual[i].path);
                if (!digest) digest = hashFile(app / actual[i].path, guarded);
                intact = *digest == sealed.at(actual[i].path)->sha256;
            }
        }
    } catch (const SinkThrew&) {
        std::rethrow_exception(sinkError);
    } catch (const std::exception&) {
        // Every way the seal or the tree can be unreadable or malformed means the
        // same to the caller: the app is not the one that was signed.
        intact = false;
    }
    if (!intact) throw std::runtime_error("The updated Mac app signature is invalid.");
}

}  // namespace

void verifySeal(const fs::path& app, const TextProgress& progress) {
    verifySealWith(app, sealKeys(app), progress, KnownDigest{});
}

void verifySeal(const fs::path& app, const TextProgress& progress, const KnownDigest& known) {
    verifySealWith(app, sealKeys(app), progress, known);
}

void verifySeal(const fs::path& app, std::string_view key, const TextProgress& progress) {
    verifySealWith(app, key, progress, KnownDigest{});
}

void verifySeal(const fs::path& app, std::string_view key, const TextProgress& progress, const KnownDigest& known) {
    verifySealWith(app, key, progress, known);
}

}  // namespace bwd
