#pragma once

// The record of an installed tree's files: for each file of the release, the
// digest its bytes had when the engine hashed them, with the file's stamp (size,
// modification and change times in nanoseconds, inode, device) taken right after.
// While the file at that path still has that stamp, it still holds those bytes:
// every write, truncation, replacement or time change through the file system
// moves the change time, and nothing a program can call sets it back. What can
// change a file without moving it (a clock set back to the very nanosecond, writes
// to the raw device, a file system that does not keep change times) is also
// outside what hashing the installation could guard against: the record lives in
// the installation's state folder, under the same trust as the files it describes.
// So the plan of an update hashes only the files whose stamp moved; the explicit
// check and repair hash everything, as before.
//
// The stage's record is written beside the stage while it is built and becomes
// the installation's with the switch. Each line holds one file; a record that is
// not whole (no end line) counts as empty, so a torn write only costs a hash pass.

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "fs/file_stamp.hpp"

namespace bwd {

struct RecordedFile {
    std::string sha256;
    FileStamp stamp;
};

// By manifest path.
using FileRecord = std::unordered_map<std::string, RecordedFile>;

// stateFolder/"installed-files": what the installation's files held when recorded.
std::filesystem::path installedFilesRecord(const std::filesystem::path& stateFolder);
// stateFolder/"staged-files": the same for the stage being built.
std::filesystem::path stagedFilesRecord(const std::filesystem::path& stateFolder);
// The record that describes `tree`: the stage's for a stage folder in a state
// folder, the installation's for an installed game.
std::filesystem::path recordFor(const std::filesystem::path& tree);

// The record in `file`; empty when it is missing, unreadable or not whole.
FileRecord readFileRecord(const std::filesystem::path& file);
// Writes the record whole in place, unflushed: the caller's flush of the file
// system makes it durable.
void writeFileRecord(const std::filesystem::path& file, const FileRecord& record);
// The same, durably, through a temporary file and a rename.
void writeFileRecordNow(const std::filesystem::path& file, const FileRecord& record);

// The recorded digest of the file at tree/`path` (a manifest path) when that file
// is still the one recorded: a regular file with the recorded stamp. Nothing
// otherwise.
std::optional<std::string> recordedDigest(const FileRecord& record, const std::filesystem::path& tree,
                                          const std::string& path);

}  // namespace bwd
