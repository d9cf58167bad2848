/*
 * Judges release manifests and converts their entries between JSON and typed form. Both validate
 * overloads take the same steps: header, entry count, each entry with its stored form, the
 * inventory's closing pass, then the entrypoint, so the first broken rule decides the error.
 * Reading runs from manifestEntries through readEntry to readStorage, writing from filesJson
 * through entryJson, and blobsOf picks the blobs that carry a file's content.
 */
#include "release/manifest.hpp"

#include <stdexcept>

#include "release/manifest_check.hpp"

namespace bwd {
using nlohmann::json;

void validate(const json& manifest, std::string_view platform, std::string_view architecture) {
    checkHeader(manifest, platform, architecture);
    const json& files = manifest.at("files");
    // The count is limited before the inventory allocates its table from it: 500000 entries take
    // 1048576 slots of eight bytes.
    if (!files.is_array() || files.size() > maxManifestEntries) throw std::runtime_error("Invalid update inventory.");
    // The inventory asks for paths through this callback instead of copying them, so the manifest
    // must stay unchanged until finish returns.
    InventoryCheck inventory(files.size(), [&](std::size_t i) -> std::string_view {
        return files[i].at("path").get_ref<const std::string&>();
    });
    for (const json& entry : files) {
        const EntryMembers members(entry);
        const char kind = inventory.add(members).kind;
        // The pointers are null only when the member is absent; a member holding JSON null goes on
        // and is refused.
        if (!members.zstd && !members.chunks) continue;
        checkStoredFormAllowed(manifest, kind);
        // A scratch entry: readStorage needs the file's size to bound the number of chunks and to
        // compare their total with it.
        ManifestEntry stored;
        stored.bytes = members.get(members.bytes, "bytes").get<std::uint64_t>();
        readStorage(members.zstd, members.chunks, stored);
    }
    // Waits for the last entry, because a parent folder or a link may be listed after the entry
    // that depends on it.
    inventory.finish([&](std::size_t i) -> std::string_view {
        return files[i].at("target").get_ref<const std::string&>();
    });
    checkEntrypoint(manifest);
}

void validate(const ReleaseManifest& manifest, std::string_view platform, std::string_view architecture) {
    checkHeader(manifest.header, platform, architecture);
    const std::vector<ManifestEntry>& files = manifest.files;
    if (files.size() > maxManifestEntries) throw std::runtime_error("Invalid update inventory.");
    InventoryCheck inventory(files.size(), [&](std::size_t i) -> std::string_view { return files[i].path; });
    for (const ManifestEntry& entry : files) {
        const std::string_view type = entry.type == EntryType::File        ? "file"
                                      : entry.type == EntryType::Directory ? "directory"
                                                                           : "symlink";
        const char kind =
            inventory.add(TypedMembers{entry.path, type, entry.mode, entry.sha256, entry.bytes, entry.target}).kind;
        if (!entry.zstd && entry.chunks.empty()) continue;
        checkStoredFormAllowed(manifest.header, kind);
        checkStorage(entry);
    }
    inventory.finish([&](std::size_t i) -> std::string_view { return files[i].target; });
    checkEntrypoint(manifest.header);
}

std::vector<StoredBlob> blobsOf(const ManifestEntry& entry) {
    if (entry.zstd) return {*entry.zstd};
    // The type is not tested, so the entry should be a file; an empty file still gives one blob,
    // of zero bytes.
    if (entry.chunks.empty()) return {{entry.sha256, entry.bytes}};
    std::vector<StoredBlob> blobs;
    blobs.reserve(entry.chunks.size());
    for (const Chunk& chunk : entry.chunks) blobs.push_back(chunk.zstd ? *chunk.zstd : StoredBlob{chunk.sha256, chunk.bytes});
    return blobs;
}

ManifestEntry readEntry(const json& entry) {
    ManifestEntry result;
    result.path = entry.at("path").get<std::string>();
    const std::string& type = entry.at("type").get_ref<const std::string&>();
    // The limit of 0777 in validate makes this narrowing lossless; a mode written as 493.0 is read
    // as 493, which is 0755.
    result.mode = static_cast<std::uint32_t>(entry.at("mode").get<std::uint64_t>());
    if (type == "file") {
        result.type = EntryType::File;
        result.sha256 = entry.at("sha256").get<std::string>();
        // Must be set before readStorage, which measures the chunks against it.
        result.bytes = entry.at("bytes").get<std::uint64_t>();
        const auto zstd = entry.find("zstd");
        const auto chunks = entry.find("chunks");
        if (zstd != entry.end() || chunks != entry.end())
            readStorage(zstd != entry.end() ? &*zstd : nullptr, chunks != entry.end() ? &*chunks : nullptr, result);
    } else if (type == "symlink") {
        result.type = EntryType::Symlink;
        result.target = entry.at("target").get<std::string>();
    } else if (type == "directory") {
        result.type = EntryType::Directory;
    } else {
        throw std::runtime_error("Unsupported update entry.");
    }
    return result;
}

std::vector<ManifestEntry> manifestEntries(const json& manifest) {
    const json& files = manifest.at("files");
    std::vector<ManifestEntry> entries;
    entries.reserve(files.size());
    for (const json& entry : files) entries.push_back(readEntry(entry));
    return entries;
}

namespace {

json blobJson(const StoredBlob& blob) { return {{"sha256", blob.sha256}, {"bytes", blob.bytes}}; }

}  // namespace

// The explicit copy selects the overload below; passing the entry itself would call this function
// again without end.
json entryJson(const ManifestEntry& entry) { return entryJson(ManifestEntry(entry)); }

json entryJson(ManifestEntry&& entry) {
    json result = {{"path", std::move(entry.path)}, {"mode", entry.mode}};
    switch (entry.type) {
    case EntryType::File:
        result["type"] = "file";
        result["sha256"] = std::move(entry.sha256);
        result["bytes"] = entry.bytes;
        // Written only when present, since the mere member makes validate demand storedFormat.
        if (entry.zstd) result["zstd"] = blobJson(*entry.zstd);
        if (!entry.chunks.empty()) {
            json chunks = json::array();
            for (Chunk& chunk : entry.chunks) {
                json piece = {{"sha256", std::move(chunk.sha256)}, {"bytes", chunk.bytes}};
                if (chunk.zstd) piece["zstd"] = blobJson(*chunk.zstd);
                chunks.push_back(std::move(piece));
            }
            result["chunks"] = std::move(chunks);
        }
        break;
    case EntryType::Directory:
        result["type"] = "directory";
        break;
    case EntryType::Symlink:
        result["type"] = "symlink";
        result["target"] = std::move(entry.target);
        break;
    }
    return result;
}

json filesJson(const std::vector<ManifestEntry>& entries) {
    json files = json::array();
    // The JSON type has no reserve of its own, so the array inside it is reached directly.
    files.get_ref<json::array_t&>().reserve(entries.size());
    for (const auto& entry : entries) files.push_back(entryJson(entry));
    return files;
}

}  // namespace bwd
