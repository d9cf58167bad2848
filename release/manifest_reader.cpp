// The one-pass manifest reader: nlohmann::json's event (SAX) interface feeds the
// entries of `files` straight into typed entries, checked as they arrive, while
// every other member is built as JSON. A manifest of half a million entries then
// costs its typed entries instead of a tree of maps several times the text's size.
//
// The verdict must be exactly that of parsing, then `validate`: a syntax error
// anywhere wins, then the header's rules, then the inventory's size, then the first
// entry that breaks a rule. The members of a document come in any order (a written
// manifest lists `files` before `platform`), so an entry's error is kept and thrown
// only after the header has passed.

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "fs/chunks.hpp"
#include "release/json_number.hpp"
#include "release/manifest.hpp"
#include "release/manifest_check.hpp"

namespace bwd {
using nlohmann::json;

namespace {

// Builds one JSON value of any shape from the reader's events, as the tree parser
// would: a repeated key replaces the earlier member.
class ValueBuilder {
public:
    void begin(json& destination) { destination_ = &destination; }
    bool active() const { return destination_ != nullptr; }

    // Each returns true when the value is complete.
    bool scalar(json value) {
        if (skipping_) return false;  // a scalar skipped is always inside a container
        place(std::move(value));
        return complete();
    }
    void open(json container) {
        if (skipping_) {
            ++skipping_;
            return;
        }
        open_.push_back(place(std::move(container)));
    }
    bool close() {
        if (skipping_) {
            if (--skipping_ > 0) return false;
            destination_ = nullptr;
            return true;
        }
        open_.pop_back();
        return complete();
    }
    void key(std::string& key) {
        if (!skipping_) key_ = std::move(key);
    }

    // How many containers of the value are open, while it is being kept.
    std::size_t depth() const { return open_.size(); }
    // The value's own container, while it is open and kept.
    const json& outer() const { return *open_.front(); }
    // Frees what was built of the value and reads the rest of it without keeping
    // anything: the value is then null.
    void discard() {
        skipping_ = open_.size();
        open_.clear();
        *destination_ = nullptr;
    }

private:
    // Only the innermost open container ever grows, so the pointers to the outer
    // ones stay valid.
    json* place(json value) {
        if (open_.empty()) {
            *destination_ = std::move(value);
            return destination_;
        }
        json& container = *open_.back();
        if (container.is_array()) {
            container.push_back(std::move(value));
            return &container.back();
        }
        json& member = container[key_];
        member = std::move(value);
        return &member;
    }
    bool complete() {
        if (!open_.empty()) return false;
        destination_ = nullptr;
        return true;
    }

    json* destination_ = nullptr;
    std::vector<json*> open_;
    std::string key_;
    std::size_t skipping_ = 0;  // containers open in a discarded value
};

// The size a chunk of a list claims, when it claims one the rules can read.
std::optional<std::uint64_t> claimedBytes(const json& chunk) {
    if (!chunk.is_object()) return std::nullopt;
    const auto bytes = chunk.find("bytes");
    if (bytes == chunk.end() || !isUnsignedInteger(*bytes)) return std::nullopt;
    return bytes->get<std::uint64_t>();
}

class ManifestReader {
public:
    explicit ManifestReader(std::size_t expected) : expected_(expected), inventory_(0, pathOf()) {}

    bool null() { return value(json(nullptr)); }
    bool boolean(bool value) { return this->value(json(value)); }
    bool number_integer(json::number_integer_t value) { return this->value(json(value)); }
    bool number_unsigned(json::number_unsigned_t value) {
        if (!builder_.active() && at_ == At::EntryValue && (member_ == Mode || member_ == Bytes)) {
            numbers_[member_] = value;
            typed(member_);
            at_ = At::Entry;
            return true;
        }
        return this->value(json(value));
    }
    bool number_float(json::number_float_t value, const std::string&) { return this->value(json(value)); }
    bool string(std::string& value) {
        // An entry's texts go into the same places entry after entry, reusing their
        // room; the typed entry then takes an exact copy.
        if (!builder_.active() && at_ == At::EntryValue && member_ < Zstd && member_ != Mode && member_ != Bytes) {
            texts_[member_].assign(value);
            typed(member_);
            if (member_ == Path) inventory_.expect(texts_[Path]);
            at_ = At::Entry;
            return true;
        }
        return this->value(json(std::move(value)));
    }
    bool binary(json::binary_t& value) { return this->value(json(std::move(value))); }

    bool start_object(std::size_t) {
        if (builder_.active()) {
            builder_.open(json::object());
            return true;
        }
        switch (at_) {
        case At::Start:
            rootIsObject_ = true;
            at_ = At::Top;
            break;
        case At::Files:
            present_ = 0;  // the places keep their last values, unread until set again
            typed_ = 0;
            at_ = At::Entry;
            break;
        default:
            build(json::object());
        }
        return true;
    }

    bool start_array(std::size_t) {
        if (builder_.active()) {
            builder_.open(json::array());
        } else if (at_ == At::TopValue && key_ == "files") {
            inFiles_ = true;
            at_ = At::Files;
        } else {
            build(json::array());
        }
        return true;
    }

    bool end_object() {
        if (builder_.active()) {
            if (builder_.close()) delivered();
            else judgeChunk();
        } else if (at_ == At::Entry) {
            endEntry();
            at_ = At::Files;
        } else {
            at_ = At::End;  // the document itself
        }
        return true;
    }

    bool end_array() {
        if (builder_.active()) {
            if (builder_.close()) delivered();
            else judgeChunk();
        } else {
            at_ = At::Top;  // the end of `files`
        }
        return true;
    }

    bool key(std::string& key) {
        if (builder_.active()) {
            builder_.key(key);
        } else if (at_ == At::Top) {
            key_ = std::move(key);
            // A repeated member replaces the earlier one, whatever either held.
            if (key_ == "files") restartFiles();
            at_ = At::TopValue;
        } else {
            member_ = memberNamed(key);
            at_ = At::EntryValue;
        }
        return true;
    }

    // As the tree parser does: the parser's error is the reader's error.
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        throw error;
    }

    ReleaseManifest finish(std::string_view platform, std::string_view architecture) {
        // A document that is no object fails as `validate` fails on it.
        if (!rootIsObject_) validate(root_, platform, architecture);
        checkHeader(header_, platform, architecture);
        if (!filesSeen_) header_.at("files");  // the reader's error for a missing member
        if (!inFiles_ || count_ > maxManifestEntries) throw std::runtime_error("Invalid update inventory.");
        // Entries stop being read at the first that broke a rule, so a file with a
        // stored form came before it, or was it, and its verdict comes first.
        if (storedForm_) checkStoredFormAllowed(header_, 'f');
        if (error_) std::rethrow_exception(error_);
        inventory_.finish([&](std::size_t i) -> std::string_view { return entries_[i].target; });
        checkEntrypoint(header_);
        return {std::move(header_), std::move(entries_)};
    }

private:
    enum class At { Start, Top, TopValue, Files, Entry, EntryValue, End };
    // Members up to Target are read typed; `zstd` and `chunks` are built as JSON.
    enum Member { Path, Type, Mode, Sha256, Bytes, Target, Zstd, Chunks, Other };

    bool value(json value) {
        if (builder_.active()) {
            if (builder_.scalar(std::move(value))) delivered();
            else judgeChunk();
            return true;
        }
        switch (at_) {
        case At::Start:
            root_ = std::move(value);
            at_ = At::End;
            break;
        case At::TopValue:
            header_[key_] = std::move(value);
            at_ = At::Top;
            break;
        case At::Files:
            oddEntry_ = std::move(value);
            endOddEntry();
            break;
        default:
            slot() = std::move(value);
            at_ = At::Entry;
        }
        return true;
    }

    // A container where the typed reading has no place for one: built whole.
    void build(json container) {
        switch (at_) {
        case At::Start:
            builder_.begin(root_);
            break;
        case At::TopValue:
            builder_.begin(header_[key_]);
            break;
        case At::Files:
            builder_.begin(oddEntry_);
            break;
        default:
            judgingChunks_ = member_ == Chunks && container.is_array();
            builder_.begin(slot());
        }
        builder_.open(std::move(container));
    }

    // A chunk list is judged chunk by chunk as it is read: a chunk that is no object,
    // one longer than the cutter makes, or one shorter that is not the last makes
    // the whole list one the rules refuse ("Invalid file identity."), whatever else
    // the entry says. The list is then dropped at once and read on as null, which
    // the rules refuse with that same sentence at the same point of the entry,
    // instead of being built whole: a million one-byte chunks cost two.
    void judgeChunk() {
        if (!judgingChunks_ || builder_.depth() != 1) return;  // not a whole chunk of a list being kept
        const json& list = builder_.outer();
        const std::optional<std::uint64_t> last = claimedBytes(list.back());
        bool possible = list.back().is_object() && (!last || *last <= maxChunkBytes);
        if (possible && list.size() > 1) {
            const std::optional<std::uint64_t> before = claimedBytes(list[list.size() - 2]);
            possible = before && chunkLengthAllowed(*before, /*last=*/false);
        }
        if (possible) return;
        builder_.discard();
        judgingChunks_ = false;
    }

    void delivered() {
        judgingChunks_ = false;
        switch (at_) {
        case At::Start:
            at_ = At::End;
            break;
        case At::TopValue:
            at_ = At::Top;
            break;
        case At::Files:
            endOddEntry();
            break;
        default:
            at_ = At::Entry;
        }
    }

    static Member memberNamed(std::string_view key) {
        switch (key.size()) {
        case 4:
            return key == "path" ? Path : key == "type" ? Type : key == "mode" ? Mode : key == "zstd" ? Zstd : Other;
        case 5:
            return key == "bytes" ? Bytes : Other;
        case 6:
            return key == "sha256" ? Sha256 : key == "target" ? Target : key == "chunks" ? Chunks : Other;
        default:
            return Other;
        }
    }

    // The place of the entry member named by the last key, for a value of another
    // type than the rules require: kept as JSON.
    json& slot() {
        if (member_ != Other) {
            present_ |= 1u << member_;
            typed_ &= ~(1u << member_);
        }
        return members_[member_];
    }
    // The member named by the last key came in the type the rules require, and is
    // kept in `texts_` or `numbers_`.
    void typed(Member which) {
        present_ |= 1u << which;
        typed_ |= 1u << which;
    }
    bool isTyped(Member which) const { return typed_ & (1u << which); }

    // Whether every member that the rules read for the entry's type came in the type
    // they require, so that the entry can be judged without JSON values.
    bool plain() const {
        if (!isTyped(Path) || !isTyped(Type) || !isTyped(Mode)) return false;
        const std::string& type = texts_[Type];
        if (type == "file") return isTyped(Sha256) && isTyped(Bytes);
        if (type == "symlink") return isTyped(Target);
        return type == "directory";
    }

    // The check's table reads the entries' paths where the typed entries hold them
    // instead of keeping copies of its own.
    InventoryCheck::PathOf pathOf() {
        return [this](std::size_t i) -> std::string_view { return entries_[i].path; };
    }
    const json* member(Member which) const { return present_ & (1u << which) ? &members_[which] : nullptr; }

    void restartFiles() {
        header_.erase("files");
        filesSeen_ = true;
        inFiles_ = false;
        count_ = 0;
        error_ = nullptr;
        storedForm_ = false;
        std::vector<ManifestEntry>().swap(entries_);
        entries_.reserve(expected_);
        inventory_ = InventoryCheck(expected_, pathOf());
    }

    // False when the entry is past the verdict: beyond the most allowed, or after an
    // entry that broke a rule. Entries are then no longer kept.
    bool counted() {
        if (++count_ > maxManifestEntries || error_) {
            std::vector<ManifestEntry>().swap(entries_);
            return false;
        }
        return true;
    }

    void endEntry() {
        if (!counted()) return;
        try {
            if (plain()) {
                const auto checked = inventory_.add(TypedMembers{texts_[Path], texts_[Type], numbers_[Mode],
                                                                 texts_[Sha256], numbers_[Bytes], texts_[Target]});
                keep(checked, texts_[Path], texts_[Sha256], numbers_[Bytes], texts_[Target]);
                return;
            }
            // Some member came in another type: the rules read them all as JSON, and
            // fail with the JSON reader's error where a lookup would.
            for (const Member which : {Path, Type, Sha256, Target}) {
                if (isTyped(which)) members_[which] = texts_[which];
            }
            for (const Member which : {Mode, Bytes}) {
                if (isTyped(which)) members_[which] = numbers_[which];
            }
            static const json noMembers = json::object();
            const auto checked =
                inventory_.add(EntryMembers(noMembers, member(Path), member(Type), member(Mode), member(Sha256),
                                            member(Bytes), member(Target), member(Zstd), member(Chunks)));
            const bool file = checked.kind == 'f';
            const bool link = checked.kind == 'l';
            keep(checked, members_[Path].get_ref<const std::string&>(),
                 file ? members_[Sha256].get_ref<const std::string&>() : std::string_view(),
                 file ? members_[Bytes].get<std::uint64_t>() : 0,
                 link ? members_[Target].get_ref<const std::string&>() : std::string_view());
        } catch (...) {
            error_ = std::current_exception();
        }
    }

    // The typed entry of an entry that passed, with exact copies of its texts.
    void keep(const InventoryCheck::Checked& checked, std::string_view path, std::string_view sha256,
              std::uint64_t bytes, std::string_view target) {
        const bool stored = member(Zstd) || member(Chunks);
        // Whether the header allows the form is known only at the end: a written
        // manifest lists `files` before `schema`.
        if (stored && checked.kind != 'f') checkStoredFormAllowed(header_, checked.kind);
        storedForm_ = storedForm_ || stored;
        ManifestEntry& entry = entries_.emplace_back();
        entry.path = path;
        entry.mode = checked.mode;
        if (checked.kind == 'f') {
            entry.sha256 = sha256;
            entry.bytes = bytes;
            if (stored) {
                try {
                    readStorage(member(Zstd), member(Chunks), entry);
                } catch (...) {
                    entries_.pop_back();
                    throw;
                }
            }
        } else if (checked.kind == 'l') {
            entry.type = EntryType::Symlink;
            entry.target = target;
        } else {
            entry.type = EntryType::Directory;
        }
    }

    // An entry that is no object: the rules refuse it with the reader's error.
    void endOddEntry() {
        if (!counted()) return;
        try {
            inventory_.add(EntryMembers(oddEntry_));
        } catch (...) {
            error_ = std::current_exception();
        }
    }

    std::size_t expected_;
    At at_ = At::Start;
    ValueBuilder builder_;
    bool rootIsObject_ = false;
    json root_;                     // the document when it is no object
    json header_ = json::object();  // every member but `files`
    std::string key_;
    Member member_ = Other;  // of the entry member whose value comes next

    bool filesSeen_ = false;
    bool inFiles_ = false;  // `files` is an array
    std::size_t count_ = 0;
    std::exception_ptr error_;  // the first entry's error
    bool storedForm_ = false;   // a file of the entries read travels in a stored form
    bool judgingChunks_ = false;  // the value being built is an entry's chunk list
    InventoryCheck inventory_;
    std::vector<ManifestEntry> entries_;
    std::array<json, Other + 1> members_;  // of the entry being read; the last one for unread members
    std::array<std::string, Other> texts_;  // members that came as the texts the rules require
    std::array<std::uint64_t, Other> numbers_{};  // members that came as whole numbers without sign
    unsigned present_ = 0;
    unsigned typed_ = 0;  // members held in `texts_` or `numbers_` rather than `members_`
    json oddEntry_;
};

}  // namespace

ReleaseManifest readManifest(std::string_view text, std::string_view platform, std::string_view architecture) {
    ManifestReader reader(countBraces(text, maxManifestEntries + 1));
    json::sax_parse(text.begin(), text.end(), &reader);
    return reader.finish(platform, architecture);
}

json ReleaseManifest::toJson() && {
    json document = std::move(header);
    json entries = json::array();
    entries.get_ref<json::array_t&>().reserve(files.size());
    for (ManifestEntry& entry : files) entries.push_back(entryJson(std::move(entry)));
    std::vector<ManifestEntry>().swap(files);
    document["files"] = std::move(entries);
    return document;
}

}  // namespace bwd
