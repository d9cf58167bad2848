#include "release/manifest.hpp"

#include <filesystem>
#include <stdexcept>
#include <unordered_map>

#include "fs/paths.hpp"

namespace bwd {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A non-negative JSON integer: no sign, no fraction, no exponent.
bool unsignedInteger(const json& value) {
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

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

// Only ASCII letters fold: the app may live on a case-insensitive volume, and bytes
// of UTF-8 sequences are left as they are.
std::string foldCase(std::string_view text) {
    std::string folded(text);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

void checkSymlinkTarget(std::string_view path, const std::string& target) {
    if (target.empty() || target.front() == '/') throw std::runtime_error("Unsafe symlink.");
    if (target.find_first_of(":\\\r\n") != std::string::npos) throw std::runtime_error("Unsafe symlink.");
    const auto slash = path.rfind('/');
    const fs::path folder(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash));
    const fs::path resolved = (folder / target).lexically_normal();
    if (resolved.empty() || *resolved.begin() == "..") throw std::runtime_error("Escaping symlink.");
}


}  // namespace

void validate(const json& manifest, std::string_view platform, std::string_view architecture) {
    if (manifest.at("schema") != 1 || manifest.at("protocol") != 1)
        throw std::runtime_error("A newer updater is required.");
    if (manifest.at("platform") != json(platform) || manifest.at("architecture") != json(architecture))
        throw std::runtime_error("Update is for another platform.");
    const json& sequence = manifest.at("sequence");
    if (!isLowerHex(manifest.at("revision").get<std::string>(), 40) || !unsignedInteger(sequence) ||
        sequence.get<std::uint64_t>() == 0)
        throw std::runtime_error("Invalid release identity.");

    const json& files = manifest.at("files");
    if (!files.is_array() || files.size() > maxManifestEntries) throw std::runtime_error("Invalid update inventory.");

    // Folded paths live in `folded`, reserved up front so that the views the map
    // holds never move.
    constexpr char directory = 'd';
    std::vector<std::string> folded;
    folded.reserve(files.size());
    std::unordered_map<std::string_view, char> types;
    types.reserve(files.size());
    std::uint64_t total = 0;

    for (const json& entry : files) {
        const std::string& path = entry.at("path").get_ref<const std::string&>();
        const std::string& type = entry.at("type").get_ref<const std::string&>();
        relative(path);
        const char kind = type == "file" ? 'f' : type == "directory" ? directory : type == "symlink" ? 'l' : '?';
        folded.push_back(foldCase(path));
        if (!types.emplace(folded.back(), kind).second) throw std::runtime_error("Duplicate update path.");
        readMode(entry.at("mode"));
        switch (kind) {
        case 'f': {
            const json& sha256 = entry.at("sha256");
            const json& bytes = entry.at("bytes");
            if (!sha256.is_string() || !isLowerHex(sha256.get_ref<const std::string&>(), 64) ||
                !unsignedInteger(bytes))
                throw std::runtime_error("Invalid file identity.");
            const std::uint64_t size = bytes.get<std::uint64_t>();
            if (total + size < total) throw std::runtime_error("Update size overflow.");
            total += size;
            break;
        }
        case 'l':
            checkSymlinkTarget(path, entry.at("target").get_ref<const std::string&>());
            break;
        case directory:
            break;
        default:
            throw std::runtime_error("Unsupported update entry.");
        }
    }

    // Every entry's parent must be listed as a folder. Since every parent is itself
    // an entry checked the same way, this proves the whole chain of ancestors with
    // one lookup per entry.
    for (const std::string& path : folded) {
        const auto slash = path.rfind('/');
        if (slash == std::string::npos) continue;
        const auto parent = types.find(std::string_view(path).substr(0, slash));
        if (parent == types.end() || parent->second != directory)
            throw std::runtime_error("Missing directory or symlink ancestor.");
    }

    relative(manifest.at("entrypoint").get_ref<const std::string&>());
}

ManifestEntry readEntry(const json& entry) {
    ManifestEntry result;
    result.path = entry.at("path").get<std::string>();
    const std::string& type = entry.at("type").get_ref<const std::string&>();
    result.mode = static_cast<std::uint32_t>(entry.at("mode").get<std::uint64_t>());
    if (type == "file") {
        result.type = EntryType::File;
        result.sha256 = entry.at("sha256").get<std::string>();
        result.bytes = entry.at("bytes").get<std::uint64_t>();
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

json entryJson(const ManifestEntry& entry) {
    json result = {{"path", entry.path}, {"mode", entry.mode}};
    switch (entry.type) {
    case EntryType::File:
        result["type"] = "file";
        result["sha256"] = entry.sha256;
        result["bytes"] = entry.bytes;
        break;
    case EntryType::Directory:
        result["type"] = "directory";
        break;
    case EntryType::Symlink:
        result["type"] = "symlink";
        result["target"] = entry.target;
        break;
    }
    return result;
}

json filesJson(const std::vector<ManifestEntry>& entries) {
    json files = json::array();
    files.get_ref<json::array_t&>().reserve(entries.size());
    for (const auto& entry : entries) files.push_back(entryJson(entry));
    return files;
}

}  // namespace bwd
