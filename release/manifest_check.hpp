#pragma once

// The rules of the manifest format, shared by the check of a parsed document
// (`validate`) and the one-pass typed reader (`readManifest`), so that both reach
// the same verdict with the same sentence in the same order.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

namespace bwd {

struct ManifestEntry;

// The members of one entry of `files` that the rules read. A member left unset is
// read with `at` on `entry`, so that a missing one fails with the JSON reader's own
// error as a lookup would.
struct EntryMembers {
    // Finds the members in one walk over the object instead of one lookup each.
    explicit EntryMembers(const nlohmann::json& entry);
    EntryMembers(const nlohmann::json& entry, const nlohmann::json* path, const nlohmann::json* type,
                 const nlohmann::json* mode, const nlohmann::json* sha256, const nlohmann::json* bytes,
                 const nlohmann::json* target, const nlohmann::json* zstd = nullptr,
                 const nlohmann::json* chunks = nullptr)
        : entry(entry), path(path), type(type), mode(mode), sha256(sha256), bytes(bytes), target(target),
          zstd(zstd), chunks(chunks) {}
    const nlohmann::json& get(const nlohmann::json* member, const char* name) const {
        return member ? *member : entry.at(name);
    }

    const nlohmann::json& entry;
    const nlohmann::json* path = nullptr;
    const nlohmann::json* type = nullptr;
    const nlohmann::json* mode = nullptr;
    const nlohmann::json* sha256 = nullptr;
    const nlohmann::json* bytes = nullptr;
    const nlohmann::json* target = nullptr;
    // How the content travels; optional, files only.
    const nlohmann::json* zstd = nullptr;
    const nlohmann::json* chunks = nullptr;
};

// The members of one entry of `files` when each member the rules read for its type
// came in the JSON type they require: `path`, `type`, `sha256` and `target` as
// texts, `mode` and `bytes` as whole numbers written without sign. The rules then
// judge them as they would judge the same members in JSON.
struct TypedMembers {
    std::string_view path;
    std::string_view type;
    std::uint64_t mode = 0;
    std::string_view sha256;  // files only
    std::uint64_t bytes = 0;  // files only
    std::string_view target;  // links only
};

// An upper bound on the entries of a `files` list in `text`, capped at `most`: each
// entry that can be read is an object, and each object opens with a brace.
std::size_t countBraces(std::string_view text, std::size_t most);

// Whether an entry of `kind` ('f', 'd' or 'l') may carry the forms a content travels
// in, in a manifest of `header`'s schema: only files of the stored format do.
// Throws "Unsupported update entry." for a folder or link with a form, and "A newer
// updater is required." for a form in a manifest of the plain format, whose readers
// would fetch the file's own blob and never see the form.
void checkStoredFormAllowed(const nlohmann::json& header, char kind);

// The forms a file's content travels in (`zstd`, `chunks`; null when absent), read
// into `entry` (a file of `entry.bytes` bytes). Throws "Invalid file identity." when
// one is malformed: a blob name that is no digest, an empty blob or chunk, chunks
// that do not add up to the file, a chunk shorter or longer than the cutter makes
// (fs/chunks.hpp), or both forms at once. A list of more chunks than the file can
// hold is refused before room is made for it.
void readStorage(const nlohmann::json* zstd, const nlohmann::json* chunks, ManifestEntry& entry);
// The same rules for an entry already in typed form.
void checkStorage(const ManifestEntry& entry);

// schema, protocol, platform, architecture, revision and sequence, in this order.
void checkHeader(const nlohmann::json& manifest, std::string_view platform, std::string_view architecture);
// The game executable's path, checked last of all.
void checkEntrypoint(const nlohmann::json& manifest);

// The entries of `files` checked one by one in document order, then as a whole.
class InventoryCheck {
public:
    // `pathOf(i)`: the path of the i-th entry added, kept in place by the caller
    // while the check lasts; asked only for entries that passed `add`.
    using PathOf = std::function<std::string_view(std::size_t)>;

    // `expected`: about how many entries will come; a hint for the tables only.
    InventoryCheck(std::size_t expected, PathOf pathOf);
    ~InventoryCheck();
    InventoryCheck(InventoryCheck&&) noexcept;
    InventoryCheck& operator=(InventoryCheck&&) noexcept;

    struct Checked {
        char kind;  // 'f', 'd' or 'l'
        std::uint32_t mode;
    };
    // A hint that the next entry's path will be `path`: starts bringing its place
    // in the table into the cache while the rest of the entry is still being read.
    // When `add` is then given the path in the same place (unchanged in between),
    // its hash is not computed again.
    void expect(std::string_view path);
    // Throws at the first rule the next entry breaks.
    Checked add(const EntryMembers& entry);
    Checked add(const TypedMembers& entry);
    // After the last entry: every ancestor is listed as a folder, and no link leaves
    // the app through other links. `targetOf(i)` is the target of the i-th entry
    // added, which is a link.
    void finish(const std::function<std::string_view(std::size_t)>& targetOf);

private:
    template <class Members>
    Checked addEntry(const Members& members);

    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace bwd
