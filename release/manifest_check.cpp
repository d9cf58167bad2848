#include "release/manifest_check.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "fs/chunks.hpp"
#include "fs/hash.hpp"
#include "fs/link_walk.hpp"
#include "fs/paths.hpp"
#include "release/json_number.hpp"
#include "release/manifest.hpp"

namespace bwd {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Permission bits, read as an integer. A number written with a fraction part is
// taken by its value: one that is not a whole number in range is no permission at
// all (and converting it blindly would be undefined for large values).
std::uint32_t readMode(const json& value) {
    constexpr std::int64_t maxMode = 0777;
    if (value.is_number_float()) {
        const double mode = value.get<double>();
        if (!(mode >= 0 && mode <= maxMode) || mode != static_cast<double>(static_cast<std::int64_t>(mode)))
            throw std::runtime_error("Unsafe file permissions.");
        return static_cast<std::uint32_t>(mode);
    }
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > maxMode) throw std::runtime_error("Unsafe file permissions.");
        return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    }
    const std::int64_t mode = value.get<std::int64_t>();  // anything but a number: the reader's error
    if (mode < 0 || mode > maxMode) throw std::runtime_error("Unsafe file permissions.");
    return static_cast<std::uint32_t>(mode);
}

// Bytes of a word compared eight at a time: each returns the word with the top
// bit of every byte that matches set, and no other bit. The top bit of each byte
// is set aside before any addition, so that no sum carries into the next byte.
constexpr std::uint64_t byteOnes = 0x0101010101010101;
constexpr std::uint64_t byteTops = 0x8080808080808080;

std::uint64_t bytesEqual(std::uint64_t word, unsigned char value) {
    const std::uint64_t differ = word ^ (byteOnes * value);
    return ~(((differ & ~byteTops) + ~byteTops) | differ) & byteTops;
}
std::uint64_t bytesBelow(std::uint64_t word, unsigned char value) {  // value at most 0x80
    return ~(((word & ~byteTops) + byteOnes * (0x80 - value)) | word) & byteTops;
}

// ASCII letters folded to lower case in eight bytes at once; bytes of UTF-8
// sequences are left as they are.
std::uint64_t foldWord(std::uint64_t word) {
    const std::uint64_t upper = bytesBelow(word, 'Z' + 1) & ~bytesBelow(word, 'A');
    return word | (upper >> 2);  // the top bit moved down to 0x20
}

char foldByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A hash of the path with ASCII letters folded, read a word at a time: it runs once
// for every entry and once for every parent looked up.
std::uint64_t foldedHash(std::string_view text) {
    constexpr std::uint64_t multiplier = 0x9E3779B97F4A7C15;
    std::uint64_t hash = text.size() * multiplier;
    std::size_t at = 0;
    const auto mix = [&](std::uint64_t word) {
        hash = (hash ^ foldWord(word)) * 0xBF58476D1CE4E5B9;
        hash ^= hash >> 31;
    };
    for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + at, 8);
        mix(word);
    }
    if (at < text.size()) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + at, text.size() - at);
        mix(word);
    }
    hash = (hash ^ (hash >> 27)) * 0x94D049BB133111EB;
    return hash ^ (hash >> 31);
}

bool foldedEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a == b) return true;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (foldByte(a[i]) != foldByte(b[i])) return false;
    }
    return true;
}

// The paths of a manifest compared with ASCII letters folded to lower case, and
// their entry kinds, for the duplicate and ancestor tests. Only ASCII letters fold:
// the app may live on a case-insensitive volume, and bytes of UTF-8 sequences are
// left as they are.
//
// Half a million entries must cost neither half a million allocations nor
// scattered reads: the table is one array probed in place (open addressing), and
// each slot keeps part of its path's hash beside the entry's number, so a probe
// reads a path only when the hashes agree. The texts themselves are not copied:
// `pathOf(i)` gives the path of the i-th entry, which its owner keeps in place.
class FoldedPaths {
public:
    using PathOf = std::function<std::string_view(std::size_t)>;

    // `count`: the expected number of paths. The table grows past it if need be,
    // for a reader that learns the number only as it goes.
    FoldedPaths(std::size_t count, PathOf pathOf) : pathOf_(std::move(pathOf)) {
        std::size_t capacity = 16;
        while (capacity < 2 * count) capacity *= 2;
        slots_.assign(capacity, 0);
        kinds_.reserve(count);
    }

    // False when the folded path is already present. The table grows before the
    // path goes in, while `pathOf` knows only the paths already placed.
    bool insert(std::string_view path, char kind) {
        if (2 * (kinds_.size() + 1) > slots_.size()) grow();
        const bool expected = path.data() == expected_.data() && path.size() == expected_.size();
        const std::uint64_t hash = expected ? expectedHash_ : foldedHash(path);
        expected_ = {};
        std::uint64_t& slot = find(path, hash);
        if (slot != 0) return false;
        kinds_.push_back(kind);
        slot = (hash & tagMask) | kinds_.size();
        return true;
    }

    // Starts loading the slot where `path` is looked for first, and keeps its hash
    // for the insertion of the same text in the same place.
    void prefetch(std::string_view path) {
        expected_ = path;
        expectedHash_ = foldedHash(path);
        __builtin_prefetch(&slots_[expectedHash_ & (slots_.size() - 1)], 1);
    }

    // The index of the entry whose path folds as `path` does, or -1.
    std::ptrdiff_t indexOf(std::string_view path) {
        const std::uint64_t slot = find(path, foldedHash(path));
        return static_cast<std::ptrdiff_t>(slot & ~tagMask) - 1;
    }
    char kind(std::size_t i) const { return kinds_[i]; }
    std::size_t size() const { return kinds_.size(); }
    std::string_view path(std::size_t i) const { return pathOf_(i); }

private:
    // A slot: the upper half of the path's hash, and the entry's number from one
    // (zero: empty).
    static constexpr std::uint64_t tagMask = 0xFFFFFFFF00000000;

    std::uint64_t& find(std::string_view path, std::uint64_t hash) {
        const std::size_t mask = slots_.size() - 1;
        const std::uint64_t tag = hash & tagMask;
        for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
            std::uint64_t& slot = slots_[at];
            if (slot == 0) return slot;
            if ((slot & tagMask) == tag && foldedEqual(pathOf_((slot & ~tagMask) - 1), path)) return slot;
        }
    }

    // Twice the slots, every path placed again: keeps the table at most half full.
    void grow() {
        slots_.assign(2 * slots_.size(), 0);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = 0; i < kinds_.size(); ++i) {
            const std::uint64_t hash = foldedHash(pathOf_(i));
            std::size_t at = hash & mask;
            while (slots_[at] != 0) at = (at + 1) & mask;
            slots_[at] = (hash & tagMask) | (i + 1);
        }
    }

    PathOf pathOf_;
    std::string_view expected_;  // the path announced for the next insertion
    std::uint64_t expectedHash_ = 0;
    std::vector<char> kinds_;
    std::vector<std::uint64_t> slots_;
};

// The first three bytes of a component as one number, letters in upper case, to
// compare with the reserved device names at once. Clearing the 0x20 bit turns a
// lower-case letter into its upper case, and turns no other byte into a letter.
constexpr std::uint32_t upperHead(std::string_view component) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(component[i])); };
    return (byte(0) | byte(1) << 8 | byte(2) << 16) & 0xDFDFDF;
}

// A component that `relative` certainly accepts as far as its own shape goes: not
// empty, "." or "..", ending in neither '.' nor ' ', and no reserved device name.
bool clearlySafeComponent(std::string_view component) {
    if (component.empty() || component.back() == '.' || component.back() == ' ') return false;
    if (component.size() < 3) return true;
    const std::uint32_t head = upperHead(component);
    const bool device =
        head == upperHead("CON") || head == upperHead("PRN") || head == upperHead("AUX") || head == upperHead("NUL");
    const bool port = head == upperHead("COM") || head == upperHead("LPT");
    return !((device || port) &&
             (component.size() == 3 || component[3] == '.' || (port && component[3] >= '1' && component[3] <= '9')));
}

// True only for paths that `relative` certainly accepts: printable bytes other than
// ':' and '\\', no leading or trailing '/', and components that are not empty, "."
// or "..", end in neither '.' nor ' ', and cannot be a reserved device name (one
// begins with CON, PRN, AUX or NUL followed by nothing or a dot, or with COM or LPT
// followed by a digit or a dot). Everything else goes to `relative` itself, which
// decides and words the refusal; this only spares the common path its pattern
// matching. The bytes are read eight at a time, every path of the app passes here.
bool clearlySafe(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.back() == '/') return false;
    std::size_t start = 0;  // of the component being read
    const auto words = [&](std::size_t at, std::uint64_t word) {
        if (bytesBelow(word, 0x20) | bytesEqual(word, ':') | bytesEqual(word, '\\')) return false;
        for (std::uint64_t slashes = bytesEqual(word, '/'); slashes != 0; slashes &= slashes - 1) {
            const std::size_t slash = at + static_cast<std::size_t>(std::countr_zero(slashes)) / 8;
            if (!clearlySafeComponent(path.substr(start, slash - start))) return false;
            start = slash + 1;
        }
        return true;
    };
    std::size_t at = 0;
    for (; at + 8 <= path.size(); at += 8) {
        std::uint64_t word;
        std::memcpy(&word, path.data() + at, 8);
        if (!words(at, word)) return false;
    }
    if (at < path.size()) {
        // The last word is filled up with a byte that is safe and no separator.
        std::uint64_t word = byteOnes * 'a';
        std::memcpy(&word, path.data() + at, path.size() - at);
        if (!words(at, word)) return false;
    }
    return clearlySafeComponent(path.substr(start));
}

// Sixty-four lower-case hexadecimal digits, judged eight at a time and without a
// branch on each character: digests are random, so such a branch would be
// mispredicted half the time, and there is one digest for every file of the app.
bool isDigest(std::string_view text) {
    if (text.size() != 64) return false;
    std::uint64_t digits = byteTops;
    for (std::size_t at = 0; at < text.size(); at += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + at, 8);
        digits &= (bytesBelow(word, '9' + 1) & ~bytesBelow(word, '0')) |
                  (bytesBelow(word, 'f' + 1) & ~bytesBelow(word, 'a'));
    }
    return digits == byteTops;
}

void checkSymlinkTarget(std::string_view path, std::string_view target) {
    if (target.empty() || target.front() == '/') throw std::runtime_error("Unsafe symlink.");
    if (target.find_first_of(":\\") != std::string_view::npos) throw std::runtime_error("Unsafe symlink.");
    // Control bytes: a NUL would cut the target short where the system reads it, and
    // line breaks would forge lines in anything that lists the links.
    for (const char c : target) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) throw std::runtime_error("Unsafe symlink.");
    }
    const auto slash = path.rfind('/');
    const fs::path folder(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash));
    const fs::path resolved = (folder / target).lexically_normal();
    if (resolved.empty() || *resolved.begin() == "..") throw std::runtime_error("Escaping symlink.");
}

}  // namespace

EntryMembers::EntryMembers(const json& entry) : entry(entry) {
    if (!entry.is_object()) return;
    for (const auto& [key, value] : entry.get_ref<const json::object_t&>()) {
        if (key == "path") path = &value;
        else if (key == "type") type = &value;
        else if (key == "mode") mode = &value;
        else if (key == "sha256") sha256 = &value;
        else if (key == "bytes") bytes = &value;
        else if (key == "target") target = &value;
        else if (key == "zstd") zstd = &value;
        else if (key == "chunks") chunks = &value;
    }
}

namespace {

[[noreturn]] void invalidIdentity() { throw std::runtime_error("Invalid file identity."); }

// A blob of another form than the content's own bytes: {"sha256": ..., "bytes": ...}.
StoredBlob readBlob(const json& blob) {
    if (!blob.is_object()) invalidIdentity();
    const auto sha256 = blob.find("sha256");
    const auto bytes = blob.find("bytes");
    if (sha256 == blob.end() || bytes == blob.end() || !sha256->is_string() ||
        !isDigest(sha256->get_ref<const std::string&>()) || !isUnsignedInteger(*bytes) ||
        bytes->get<std::uint64_t>() == 0)
        invalidIdentity();
    return {sha256->get<std::string>(), bytes->get<std::uint64_t>()};
}

}  // namespace

void checkStoredFormAllowed(const json& header, char kind) {
    if (kind != 'f') throw std::runtime_error("Unsupported update entry.");
    if (header.at("schema") != storedFormat) throw std::runtime_error("A newer updater is required.");
}

void readStorage(const json* zstd, const json* chunks, ManifestEntry& entry) {
    entry.zstd.reset();
    entry.chunks.clear();
    if (zstd) entry.zstd = readBlob(*zstd);
    if (chunks) {
        if (!chunks->is_array() || chunks->size() > mostChunks(entry.bytes)) invalidIdentity();
        entry.chunks.reserve(chunks->size());
        for (const json& chunk : *chunks) {
            const StoredBlob piece = readBlob(chunk);
            Chunk& added = entry.chunks.emplace_back(Chunk{piece.sha256, piece.bytes, std::nullopt});
            if (const auto compressed = chunk.find("zstd"); compressed != chunk.end())
                added.zstd = readBlob(*compressed);
        }
    }
    checkStorage(entry);
}

void checkStorage(const ManifestEntry& entry) {
    const auto wellFormed = [](const StoredBlob& blob) { return isDigest(blob.sha256) && blob.bytes > 0; };
    if (entry.zstd && (!entry.chunks.empty() || !wellFormed(*entry.zstd))) invalidIdentity();
    if (entry.chunks.empty()) return;
    if (entry.chunks.size() > mostChunks(entry.bytes)) invalidIdentity();
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < entry.chunks.size(); ++i) {
        const Chunk& chunk = entry.chunks[i];
        if (!wellFormed({chunk.sha256, chunk.bytes}) || (chunk.zstd && !wellFormed(*chunk.zstd))) invalidIdentity();
        if (!chunkLengthAllowed(chunk.bytes, /*last=*/i + 1 == entry.chunks.size())) invalidIdentity();
        if (total + chunk.bytes < total) invalidIdentity();
        total += chunk.bytes;
    }
    if (total != entry.bytes) invalidIdentity();
}

// memchr skips the text between braces many times faster than a loop over it.
std::size_t countBraces(std::string_view text, std::size_t most) {
    std::size_t braces = 0;
    const char* at = text.data();
    const char* const end = at + text.size();
    while (braces < most && at != end) {
        at = static_cast<const char*>(std::memchr(at, '{', static_cast<std::size_t>(end - at)));
        if (!at) break;
        ++braces;
        ++at;
    }
    return braces;
}

void checkHeader(const json& manifest, std::string_view platform, std::string_view architecture) {
    const json& schema = manifest.at("schema");
    if ((schema != plainFormat && schema != storedFormat) || manifest.at("protocol") != 1)
        throw std::runtime_error("A newer updater is required.");
    if (manifest.at("platform") != json(platform) || manifest.at("architecture") != json(architecture))
        throw std::runtime_error("Update is for another platform.");
    // The revision first: a broken identity is named as such even when the sequence
    // is missing altogether.
    if (!isLowerHex(manifest.at("revision").get_ref<const std::string&>(), 40))
        throw std::runtime_error("Invalid release identity.");
    const json& sequence = manifest.at("sequence");
    if (!isUnsignedInteger(sequence) || sequence.get<std::uint64_t>() == 0)
        throw std::runtime_error("Invalid release identity.");
}

void checkEntrypoint(const json& manifest) { relative(manifest.at("entrypoint").get_ref<const std::string&>()); }

struct InventoryCheck::State {
    State(std::size_t expected, PathOf pathOf) : folded(expected, std::move(pathOf)) {}

    // Every entry's parent must be listed as a folder. Since every parent is itself
    // an entry checked the same way, this proves the whole chain of ancestors with
    // one lookup per entry. A parent listed before the entry is judged at once, and
    // entries of one folder come one after another, so the last parent found is
    // remembered; a parent not listed yet is judged after the last entry. Nothing
    // is thrown here: the entries' own rules are judged first.
    void noteParent(std::string_view path) {
        const auto slash = path.rfind('/');
        if (slash == std::string_view::npos) return;
        const std::string_view parent = path.substr(0, slash);
        if (lastFolderKnown && parent == lastFolder) return;
        const std::ptrdiff_t index = folded.indexOf(parent);
        if (index < 0) {
            unresolved.push_back(folded.size() - 1);
        } else if (folded.kind(static_cast<std::size_t>(index)) != 'd') {
            ancestorMissing = true;
        } else {
            lastFolder.assign(parent);
            lastFolderKnown = true;
        }
    }

    FoldedPaths folded;
    std::vector<std::size_t> links;  // entry indexes, in order
    std::uint64_t total = 0;
    std::string lastFolder;  // a parent already found listed as a folder
    bool lastFolderKnown = false;
    bool ancestorMissing = false;         // a parent listed as something else
    std::vector<std::size_t> unresolved;  // entries whose parent was not listed yet
};

InventoryCheck::InventoryCheck(std::size_t expected, PathOf pathOf)
    : state_(std::make_unique<State>(expected, std::move(pathOf))) {}
InventoryCheck::~InventoryCheck() = default;
InventoryCheck::InventoryCheck(InventoryCheck&&) noexcept = default;
InventoryCheck& InventoryCheck::operator=(InventoryCheck&&) noexcept = default;

void InventoryCheck::expect(std::string_view path) { state_->folded.prefetch(path); }

namespace {

// The members of an entry as JSON values: a missing or mistyped member fails with
// the JSON reader's own error where the rules first read it.
struct JsonMembers {
    const EntryMembers& members;

    std::string_view path() const { return members.get(members.path, "path").get_ref<const std::string&>(); }
    std::string_view type() const { return members.get(members.type, "type").get_ref<const std::string&>(); }
    std::uint32_t mode() const { return readMode(members.get(members.mode, "mode")); }
    // The size of a file whose identity is well-formed.
    std::optional<std::uint64_t> size() const {
        const json& sha256 = members.get(members.sha256, "sha256");
        const json& bytes = members.get(members.bytes, "bytes");
        if (!sha256.is_string() || !isDigest(sha256.get_ref<const std::string&>()) || !isUnsignedInteger(bytes))
            return std::nullopt;
        return bytes.get<std::uint64_t>();
    }
    std::string_view target() const { return members.get(members.target, "target").get_ref<const std::string&>(); }
};

// The members of an entry already in the types the rules require.
struct PlainMembers {
    const TypedMembers& members;

    std::string_view path() const { return members.path; }
    std::string_view type() const { return members.type; }
    std::uint32_t mode() const {
        if (members.mode > 0777) throw std::runtime_error("Unsafe file permissions.");
        return static_cast<std::uint32_t>(members.mode);
    }
    std::optional<std::uint64_t> size() const {
        if (!isDigest(members.sha256)) return std::nullopt;
        return members.bytes;
    }
    std::string_view target() const { return members.target; }
};

}  // namespace

// The rules of one entry, in the order they are judged, whatever form its members
// come in.
template <class Members>
InventoryCheck::Checked InventoryCheck::addEntry(const Members& members) {
    constexpr char directory = 'd';
    const std::string_view path = members.path();
    const std::string_view type = members.type();
    if (!clearlySafe(path)) relative(path);
    const char kind = type == "file" ? 'f' : type == "directory" ? directory : type == "symlink" ? 'l' : '?';
    if (!state_->folded.insert(path, kind)) throw std::runtime_error("Duplicate update path.");
    state_->noteParent(path);
    const std::uint32_t mode = members.mode();
    switch (kind) {
    case 'f': {
        const std::optional<std::uint64_t> size = members.size();
        if (!size) throw std::runtime_error("Invalid file identity.");
        if (state_->total + *size < state_->total) throw std::runtime_error("Update size overflow.");
        state_->total += *size;
        break;
    }
    case 'l':
        checkSymlinkTarget(path, members.target());
        state_->links.push_back(state_->folded.size() - 1);
        break;
    case directory:
        break;
    default:
        throw std::runtime_error("Unsupported update entry.");
    }
    return {kind, mode};
}

InventoryCheck::Checked InventoryCheck::add(const EntryMembers& members) { return addEntry(JsonMembers{members}); }
InventoryCheck::Checked InventoryCheck::add(const TypedMembers& members) { return addEntry(PlainMembers{members}); }

void InventoryCheck::finish(const std::function<std::string_view(std::size_t)>& targetOf) {
    FoldedPaths& folded = state_->folded;
    bool listed = !state_->ancestorMissing;
    for (std::size_t i = 0; listed && i < state_->unresolved.size(); ++i) {
        const std::string_view path = folded.path(state_->unresolved[i]);
        const std::ptrdiff_t parent = folded.indexOf(path.substr(0, path.rfind('/')));
        listed = parent >= 0 && folded.kind(static_cast<std::size_t>(parent)) == 'd';
    }
    if (!listed) throw std::runtime_error("Missing directory or symlink ancestor.");

    // Links through links, now that every link of the inventory is known.
    std::map<std::size_t, std::string_view> targets;
    for (const std::size_t index : state_->links) targets.emplace(index, targetOf(index));
    const auto linkAt = [&](const std::string& path) -> std::optional<std::string_view> {
        const std::ptrdiff_t index = folded.indexOf(path);
        if (index < 0 || folded.kind(static_cast<std::size_t>(index)) != 'l') return std::nullopt;
        return targets.at(static_cast<std::size_t>(index));
    };
    const auto fail = [](LinkFault fault) {
        throw std::runtime_error(fault == LinkFault::ClimbsOut ? "Escaping symlink." : "Unsafe symlink.");
    };
    LinkWalk walk(linkAt, fail);
    for (const auto& [index, target] : targets) walk.check(folded.path(index), target);
}

}  // namespace bwd
