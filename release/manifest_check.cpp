#include "release/manifest_check.hpp"

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "fs/hash.hpp"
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

// The paths of a manifest with ASCII letters folded to lower case, and their entry
// kinds, for the duplicate and ancestor tests. Only ASCII letters fold: the app may
// live on a case-insensitive volume, and bytes of UTF-8 sequences are left as they
// are. Half a million entries must cost neither half a million allocations nor
// scattered reads: the folded texts lie one after another in one buffer, and the
// table is one array probed in place (open addressing).
class FoldedPaths {
public:
    // `count`: the expected number of paths. The table grows past it if need be,
    // for a reader that learns the number only as it goes.
    explicit FoldedPaths(std::size_t count) {
        std::size_t capacity = 16;
        while (capacity < 2 * count) capacity *= 2;
        slots_.assign(capacity, 0);
        spans_.reserve(count);
        text_.reserve(count * 48);  // a typical path length; the text grows past it if need be
    }

    // False when the folded path is already present.
    bool insert(std::string_view path, char kind) {
        const std::size_t offset = text_.size();
        text_.resize(offset + path.size());
        char* folded = text_.data() + offset;
        for (std::size_t i = 0; i < path.size(); ++i) {
            const char c = path[i];
            folded[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        std::uint32_t& slot = find({folded, path.size()});
        if (slot != 0) {
            text_.resize(offset);
            return false;
        }
        spans_.push_back({offset, path.size(), kind});
        slot = static_cast<std::uint32_t>(spans_.size());
        if (2 * spans_.size() > slots_.size()) grow();
        return true;
    }

    // The index of the entry whose folded path is `folded` (already folded), or -1.
    std::ptrdiff_t indexOf(std::string_view folded) {
        const std::uint32_t slot = find(folded);
        return static_cast<std::ptrdiff_t>(slot) - 1;
    }
    char kind(std::size_t i) const { return spans_[i].kind; }

    // The kind of the entry whose folded path is the folded parent of entry i, '\0'
    // when the parent is not listed, '/' for an entry at the top of the app.
    char parentKind(std::size_t i) {
        const std::string_view folded = view(spans_[i]);
        const auto slash = folded.rfind('/');
        if (slash == std::string_view::npos) return '/';
        const std::uint32_t slot = find(folded.substr(0, slash));
        return slot == 0 ? '\0' : spans_[slot - 1].kind;
    }

    std::size_t size() const { return spans_.size(); }
    std::string_view foldedPath(std::size_t i) const { return view(spans_[i]); }

private:
    struct Span {
        std::size_t offset;
        std::size_t length;
        char kind;
    };

    std::string_view view(const Span& span) const { return {text_.data() + span.offset, span.length}; }

    std::uint32_t& find(std::string_view folded) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = std::hash<std::string_view>{}(folded) & mask;; at = (at + 1) & mask) {
            std::uint32_t& slot = slots_[at];
            if (slot == 0 || view(spans_[slot - 1]) == folded) return slot;
        }
    }

    // Twice the slots, every path placed again: keeps the table at most half full.
    void grow() {
        slots_.assign(2 * slots_.size(), 0);
        for (std::size_t i = 0; i < spans_.size(); ++i) find(view(spans_[i])) = static_cast<std::uint32_t>(i + 1);
    }

    std::string text_;
    std::vector<Span> spans_;
    std::vector<std::uint32_t> slots_;
};

// True only for paths that `relative` certainly accepts: printable bytes other than
// ':' and '\\', no leading or trailing '/', and components that are not empty, "."
// or "..", end in neither '.' nor ' ', and cannot be a reserved device name (one
// begins with CON, PRN, AUX or NUL followed by nothing or a dot, or with COM or LPT
// followed by a digit or a dot). Everything else goes to `relative` itself, which
// decides and words the refusal; this only spares the common path its pattern
// matching.
bool clearlySafe(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.back() == '/') return false;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') {
            const auto byte = static_cast<unsigned char>(path[i]);
            if (byte < 0x20 || byte == ':' || byte == '\\') return false;
            continue;
        }
        const std::string_view component = path.substr(start, i - start);
        if (component.empty() || component.back() == '.' || component.back() == ' ') return false;
        if (component.size() >= 3) {
            char head[3];
            for (int k = 0; k < 3; ++k) {
                const char c = component[k];
                head[k] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
            }
            const std::string_view name(head, 3);
            const bool device = name == "CON" || name == "PRN" || name == "AUX" || name == "NUL";
            const bool port = name == "COM" || name == "LPT";
            if ((device || port) &&
                (component.size() == 3 || component[3] == '.' || (port && component[3] >= '1' && component[3] <= '9')))
                return false;
        }
        start = i + 1;
    }
    return true;
}

void checkSymlinkTarget(std::string_view path, const std::string& target) {
    if (target.empty() || target.front() == '/') throw std::runtime_error("Unsafe symlink.");
    if (target.find_first_of(":\\") != std::string::npos) throw std::runtime_error("Unsafe symlink.");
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

// Follows link targets component by component as the system will resolve them,
// through every listed link met on the way, and refuses a target that climbs out of
// the app at any point. Judging each target alone as text is not enough: for a link
// S, "S/.." is the folder holding S as text but the parent of S's target on disk, so
// two targets that each stay inside can together reach the folder holding the app
// (or name the stage folder from inside it).
class LinkWalk {
public:
    LinkWalk(FoldedPaths& paths, const std::map<std::size_t, std::string_view>& targets)
        : paths_(paths), targets_(targets) {}

    // The link at folded `linkPath` with `target`.
    void check(std::string_view linkPath, std::string_view target) {
        const auto slash = linkPath.rfind('/');
        at_.assign(slash == std::string_view::npos ? std::string_view() : linkPath.substr(0, slash));
        hops_ = 0;
        follow(target, /*last=*/true);
    }

private:
    // Real links allow about forty hops before the system gives up; a longer chain
    // here is a loop or an attempt to make validation slow.
    static constexpr int maxHops = 40;

    // `last`: nothing follows this target, so its final component is not resolved
    // (a link there is checked on its own).
    void follow(std::string_view target, bool last) {
        std::size_t start = 0;
        while (start <= target.size()) {
            std::size_t end = target.find('/', start);
            if (end == std::string_view::npos) end = target.size();
            const std::string_view component = target.substr(start, end - start);
            const bool followed = !last || end < target.size();
            start = end + 1;
            if (component.empty() || component == ".") continue;
            if (component == "..") {
                if (at_.empty()) throw std::runtime_error("Escaping symlink.");
                const auto slash = at_.rfind('/');
                at_.resize(slash == std::string::npos ? 0 : slash);
                continue;
            }
            const std::size_t length = at_.size();
            if (!at_.empty()) at_ += '/';
            for (const char c : component) at_ += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
            if (!followed) continue;
            const std::ptrdiff_t index = paths_.indexOf(at_);
            if (index < 0 || paths_.kind(static_cast<std::size_t>(index)) != 'l') continue;
            if (++hops_ > maxHops) throw std::runtime_error("Unsafe symlink.");
            at_.resize(length);  // a link's target is resolved from the folder holding it
            follow(targets_.at(static_cast<std::size_t>(index)), /*last=*/false);
        }
    }

    FoldedPaths& paths_;
    const std::map<std::size_t, std::string_view>& targets_;
    std::string at_;  // folded path of the folder reached so far; empty: the app itself
    int hops_ = 0;
};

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
    }
}

void checkHeader(const json& manifest, std::string_view platform, std::string_view architecture) {
    if (manifest.at("schema") != 1 || manifest.at("protocol") != 1)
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
    explicit State(std::size_t expected) : folded(expected) {}
    FoldedPaths folded;
    std::vector<std::size_t> links;  // entry indexes, in order
    std::uint64_t total = 0;
};

InventoryCheck::InventoryCheck(std::size_t expected) : state_(std::make_unique<State>(expected)) {}
InventoryCheck::~InventoryCheck() = default;
InventoryCheck::InventoryCheck(InventoryCheck&&) noexcept = default;
InventoryCheck& InventoryCheck::operator=(InventoryCheck&&) noexcept = default;

InventoryCheck::Checked InventoryCheck::add(const EntryMembers& members) {
    constexpr char directory = 'd';
    const std::string& path = members.get(members.path, "path").get_ref<const std::string&>();
    const std::string& type = members.get(members.type, "type").get_ref<const std::string&>();
    if (!clearlySafe(path)) relative(path);
    const char kind = type == "file" ? 'f' : type == "directory" ? directory : type == "symlink" ? 'l' : '?';
    if (!state_->folded.insert(path, kind)) throw std::runtime_error("Duplicate update path.");
    const std::uint32_t mode = readMode(members.get(members.mode, "mode"));
    switch (kind) {
    case 'f': {
        const json& sha256 = members.get(members.sha256, "sha256");
        const json& bytes = members.get(members.bytes, "bytes");
        if (!sha256.is_string() || !isLowerHex(sha256.get_ref<const std::string&>(), 64) || !isUnsignedInteger(bytes))
            throw std::runtime_error("Invalid file identity.");
        const std::uint64_t size = bytes.get<std::uint64_t>();
        if (state_->total + size < state_->total) throw std::runtime_error("Update size overflow.");
        state_->total += size;
        break;
    }
    case 'l':
        checkSymlinkTarget(path, members.get(members.target, "target").get_ref<const std::string&>());
        state_->links.push_back(state_->folded.size() - 1);
        break;
    case directory:
        break;
    default:
        throw std::runtime_error("Unsupported update entry.");
    }
    return {kind, mode};
}

void InventoryCheck::finish(const std::function<std::string_view(std::size_t)>& targetOf) {
    FoldedPaths& folded = state_->folded;
    // Every entry's parent must be listed as a folder. Since every parent is itself
    // an entry checked the same way, this proves the whole chain of ancestors with
    // one lookup per entry.
    for (std::size_t i = 0; i < folded.size(); ++i) {
        const char parent = folded.parentKind(i);
        if (parent != '/' && parent != 'd') throw std::runtime_error("Missing directory or symlink ancestor.");
    }

    // Links through links, now that every link of the inventory is known.
    std::map<std::size_t, std::string_view> targets;
    for (const std::size_t index : state_->links) targets.emplace(index, targetOf(index));
    LinkWalk walk(folded, targets);
    for (const auto& [index, target] : targets) walk.check(folded.foldedPath(index), target);
}

}  // namespace bwd
