// The seal's payload read straight into typed entries through the JSON reader's
// event interface: a seal of half a million entries never becomes a tree of maps
// several times its text's size.
//
// Only the form that `writeSeal` writes is accepted, with members in any order and
// any spacing: the object {"files": [...], "schema": 1}, and each entry with exactly
// the members of its type (path, type and mode; sha256 and bytes for a file; target
// for a link), texts as texts and numbers as whole numbers without sign. The seal is
// signed, so nothing but the publisher's own output ever has to be read, and
// anything else is refused.

#include <stdexcept>
#include <string>

#include "release/envelope.hpp"
#include "release/manifest_check.hpp"
#include "release/seal.hpp"

namespace bwd {
using nlohmann::json;

namespace {

[[noreturn]] void malformed() { throw std::runtime_error("The app's seal is malformed."); }

class SealReader {
public:
    explicit SealReader(std::size_t expected) { entries_.reserve(expected); }

    bool null() { malformed(); }
    bool boolean(bool) { malformed(); }
    bool number_integer(json::number_integer_t) { malformed(); }
    bool number_float(json::number_float_t, const std::string&) { malformed(); }
    bool binary(json::binary_t&) { malformed(); }

    bool number_unsigned(json::number_unsigned_t value) {
        if (at_ == At::TopValue && top_ == Top::Schema) {
            schema_ = value;
            at_ = At::Top;
        } else if (at_ == At::EntryValue && member_ == Mode && value <= 0xFFFFFFFF) {
            entries_.back().mode = static_cast<std::uint32_t>(value);
            at_ = At::Entry;
        } else if (at_ == At::EntryValue && member_ == Bytes) {
            entries_.back().bytes = value;
            at_ = At::Entry;
        } else {
            malformed();
        }
        return true;
    }

    bool string(std::string& value) {
        if (at_ != At::EntryValue) malformed();
        ManifestEntry& entry = entries_.back();
        switch (member_) {
        case Path:
            entry.path = value;
            break;
        case Type:
            type_ = value;
            break;
        case Sha256:
            entry.sha256 = value;
            break;
        case Target:
            entry.target = value;
            break;
        default:
            malformed();
        }
        at_ = At::Entry;
        return true;
    }

    bool start_object(std::size_t) {
        if (at_ == At::Start) {
            at_ = At::Top;
        } else if (at_ == At::Files) {
            entries_.emplace_back();
            members_ = 0;
            at_ = At::Entry;
        } else {
            malformed();
        }
        return true;
    }

    bool start_array(std::size_t) {
        if (at_ != At::TopValue || top_ != Top::Files) malformed();
        at_ = At::Files;
        return true;
    }

    bool end_object() {
        if (at_ == At::Entry) {
            endEntry();
            at_ = At::Files;
        } else {
            at_ = At::End;  // the document itself: nothing else can close here
        }
        return true;
    }

    bool end_array() {
        at_ = At::Top;  // only `files` is an array
        return true;
    }

    bool key(std::string& key) {
        if (at_ == At::Top) {
            const unsigned seen = topMembers_;
            top_ = key == "files" ? Top::Files : key == "schema" ? Top::Schema : Top::Other;
            topMembers_ |= 1u << static_cast<unsigned>(top_);
            if (top_ == Top::Other || topMembers_ == seen) malformed();
            at_ = At::TopValue;
        } else {
            const unsigned seen = members_;
            member_ = key == "path"     ? Path
                      : key == "type"   ? Type
                      : key == "mode"   ? Mode
                      : key == "sha256" ? Sha256
                      : key == "bytes"  ? Bytes
                      : key == "target" ? Target
                                        : Other;
            members_ |= 1u << member_;
            if (member_ == Other || members_ == seen) malformed();
            at_ = At::EntryValue;
        }
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        throw error;
    }

    std::vector<ManifestEntry> finish() {
        const unsigned both = 1u << static_cast<unsigned>(Top::Files) | 1u << static_cast<unsigned>(Top::Schema);
        if (at_ != At::End || topMembers_ != both || schema_ != static_cast<std::uint64_t>(sealSchema)) malformed();
        return std::move(entries_);
    }

private:
    enum class At { Start, Top, TopValue, Files, Entry, EntryValue, End };
    enum class Top { Files, Schema, Other };
    enum Member { Path, Type, Mode, Sha256, Bytes, Target, Other };

    static constexpr unsigned bit(Member member) { return 1u << member; }

    void endEntry() {
        ManifestEntry& entry = entries_.back();
        const unsigned common = bit(Path) | bit(Type) | bit(Mode);
        if (type_ == "file" && members_ == (common | bit(Sha256) | bit(Bytes))) {
            entry.type = EntryType::File;
        } else if (type_ == "directory" && members_ == common) {
            entry.type = EntryType::Directory;
        } else if (type_ == "symlink" && members_ == (common | bit(Target))) {
            entry.type = EntryType::Symlink;
        } else {
            malformed();
        }
    }

    At at_ = At::Start;
    Top top_ = Top::Other;
    unsigned topMembers_ = 0;
    std::uint64_t schema_ = 0;
    Member member_ = Other;
    unsigned members_ = 0;  // of the entry being read
    std::string type_;
    std::vector<ManifestEntry> entries_;
};

}  // namespace

namespace {

std::vector<ManifestEntry> entriesOf(const std::string& payload) {
    SealReader reader(countBraces(payload, payload.size()));
    json::sax_parse(payload.begin(), payload.end(), &reader);
    return reader.finish();
}

}  // namespace

std::vector<ManifestEntry> sealEntries(std::string text, std::string_view key) {
    return entriesOf(verifiedPayload(std::move(text), key));
}

std::vector<ManifestEntry> sealEntries(std::string text, const ReleaseKeys& keys) {
    return entriesOf(verifiedPayload(std::move(text), keys));
}

}  // namespace bwd
