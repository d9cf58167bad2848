/*
 * Remembers file digests between runs as a text file, so that a file whose stamp has not moved
 * need not be hashed again. Both writers turn a whole FileRecord into the same text: a header, a
 * line for each file and an end line. readFileRecord reverses this and gives up the whole record
 * at the first line out of place. recordedDigest then answers from a record already in memory,
 * checking it against the file on disk.
 */
#include "engine/file_record.hpp"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <system_error>

#include "core/locations.hpp"
#include "engine/journal.hpp"
#include "fs/atomic.hpp"
#include "fs/paths.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

// Compared as a whole line, so a record with another number here reads as empty.
constexpr std::string_view header = "bwd-file-record 1";
constexpr std::string_view trailer = "end";

std::string recordText(const FileRecord& record) {
    std::string text(header);
    text += '\n';
    for (const auto& [path, file] : record) {
        // A name with a line break cannot be one line: that file is hashed instead.
        if (path.find('\n') != std::string::npos || path.empty()) continue;
        const FileStamp& s = file.stamp;
        // The path goes last because it may hold spaces; the fields before it hold none.
        text += file.sha256 + ' ' + std::to_string(s.bytes) + ' ' + std::to_string(s.mtimeNs) + ' ' +
                std::to_string(s.ctimeNs) + ' ' + std::to_string(s.inode) + ' ' + std::to_string(s.device) + ' ' +
                path + '\n';
    }
    text += trailer;
    text += '\n';
    return text;
}

// One number and the space after it; false when the field is not exactly that.
template <class Number>
bool field(std::string_view& line, Number& value) {
    // Digits that overflow Number are an error too. For "12 7 a", value becomes 12 and three
    // characters go, leaving "7 a".
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (error != std::errc() || end == line.data() + line.size() || *end != ' ') return false;
    line.remove_prefix(static_cast<std::size_t>(end - line.data()) + 1);
    return true;
}

bool parseLine(std::string_view line, FileRecord& record) {
    // 64 characters of digest, then a space at index 64: 65 characters to drop before the numbers.
    if (line.size() < 65 || line[64] != ' ') return false;
    RecordedFile file;
    file.sha256 = std::string(line.substr(0, 64));
    line.remove_prefix(65);
    FileStamp& s = file.stamp;
    if (!field(line, s.bytes) || !field(line, s.mtimeNs) || !field(line, s.ctimeNs) || !field(line, s.inode) ||
        !field(line, s.device) || line.empty())
        return false;
    // What remains is the path, spaces included. If a path comes twice, the later line wins.
    record[std::string(line)] = std::move(file);
    return true;
}

}  // namespace

fs::path installedFilesRecord(const fs::path& stateFolder) { return stateFolder / "installed-files"; }

fs::path stagedFilesRecord(const fs::path& stateFolder) { return stateFolder / "staged-files"; }

fs::path recordFor(const fs::path& tree) {
    if (isStageName(tree.filename().string())) return stagedFilesRecord(tree.parent_path());
    return installedFilesRecord(stateDirectory(tree));
}

FileRecord readFileRecord(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::string line;
    if (!std::getline(in, line) || line != header) return {};
    FileRecord record;
    while (std::getline(in, line)) {
        // Anything after the end line also empties the record.
        if (line == trailer) return in.peek() == std::char_traits<char>::eof() ? record : FileRecord{};
        if (!parseLine(line, record)) return {};
    }
    return {};  // no end line: torn
}

void writeFileRecord(const fs::path& file, const FileRecord& record) {
    const std::string text = recordText(record);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the buffer, so a write that fails only then still shows in the test below.
    out.close();
    if (!out) {
        // The record only saves work: without it the next plan hashes everything.
        std::fprintf(stderr, "The record of the game's files was not written: %s\n", file.c_str());
        // The error code overload keeps a failed removal from throwing.
        std::error_code ignored;
        fs::remove(file, ignored);
    }
}

void writeFileRecordNow(const fs::path& file, const FileRecord& record) { atomicWrite(file, recordText(record)); }

std::optional<std::string> recordedDigest(const FileRecord& record, const fs::path& tree, const std::string& path) {
    const auto found = record.find(path);
    if (found == record.end()) return std::nullopt;
    const std::optional<FileStamp> now = regularFileStamp(tree / relative(path));
    if (!now || *now != found->second.stamp) return std::nullopt;
    return found->second.sha256;
}

}  // namespace bwd
