// The record of an installation's files: what the switch leaves, what the plan of
// the next update and the seal check take from it, and every way a file can change
// under it without the record being believed.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bwd/settings.hpp>
#include <functional>
#include <set>

#include "engine/activate.hpp"
#include "engine/file_record.hpp"
#include "engine/plan.hpp"
#include "engine/stage.hpp"
#include "engine/verify_platform.hpp"
#include "fs/hash.hpp"
#include "release/inventory.hpp"
#include "release/keys.hpp"
#include "release/seal.hpp"
#include "release_tree.hpp"
#include "scenario.hpp"
#include "support/errors.hpp"
#include "support/temp_dir.hpp"

namespace bwd::testing {
namespace {
namespace fs = std::filesystem;

// A stage call given this must find every file without a download; the first one it asks for
// throws and fails the test.
const ObtainBlob noDownloads = [](const PendingDownload&) { throw std::runtime_error("unexpected download"); };

// What the switch would record for the files of `tree` as they are now.
FileRecord recordOf(const fs::path& tree, const std::vector<ManifestEntry>& files) {
    // Digest and stamp both come from the file on disk; the entry gives only its path and type, so
    // a tree that differs from its manifest is recorded as it is. A listed file without a stamp
    // makes value() throw.
    FileRecord record;
    for (const ManifestEntry& entry : files) {
        if (entry.type != EntryType::File) continue;
        record[entry.path] = RecordedFile{hashFile(tree / entry.path), regularFileStamp(tree / entry.path).value()};
    }
    return record;
}

// Returns once the file system's clock has moved past `ctimeNs`: a change made
// within the same tick of a coarse clock would keep the file's times.
void afterTheClockMovesPast(const fs::path& folder, std::int64_t ctimeNs) {
    // Each round writes a fresh probe and compares the change time the file system gave it, so the
    // wait goes by the clock that stamps the files. The folder must therefore lie on the same file
    // system as the file the stamp came from.
    const fs::path probe = folder / "clock-probe";
    for (;;) {
        writeFile(probe, "tick");
        const std::int64_t now = regularFileStamp(probe).value().ctimeNs;
        fs::remove(probe);
        if (now > ctimeNs) return;
    }
}

// Puts back only the modification time: UTIME_OMIT leaves the access time alone, and the kernel
// sets the change time to now, which no caller can forge. 1700000000123456789 splits into
// 1700000000 seconds and 123456789 nanoseconds. A failed assertion leaves only this helper, and
// the calling test goes on.
void setModificationTime(const fs::path& file, std::int64_t mtimeNs) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {mtimeNs / 1'000'000'000, mtimeNs % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

TEST(FileRecord, ReadsBackWhatWasWrittenAndNothingOfATornOrForeignRecord) {
    TempDir temp;
    FileRecord record;
    // A space inside a path and a negative number must both survive the text form, in which the
    // fields of a line are parted by spaces.
    record["Contents/a b.txt"] = {std::string(64, 'a'), {3, 11, 12, 13, 14}};
    record["Contents/MacOS/BWDGame"] = {std::string(64, 'b'), {5, -1, 22, 23, 24}};
    record["Contents/two\nlines"] = {std::string(64, 'c'), {1, 1, 1, 1, 1}};
    writeFileRecord(temp / "record", record);
    FileRecord expected = record;
    expected.erase("Contents/two\nlines");  // a name that is no line is hashed instead
    const FileRecord back = readFileRecord(temp / "record");
    // The sizes come first because the loop below looks only for expected paths and would miss an
    // extra entry, such as half of the name with the line break.
    ASSERT_EQ(back.size(), expected.size());
    for (const auto& [path, file] : expected) {
        ASSERT_TRUE(back.count(path)) << path;
        EXPECT_EQ(back.at(path).sha256, file.sha256) << path;
        EXPECT_EQ(back.at(path).stamp, file.stamp) << path;
    }

    const std::string whole = readFile(temp / "record");
    struct Case {
        std::string name;
        std::string text;
    };
    // One flaw must void the whole record, even where entries before it are sound. The first case
    // drops exactly the four characters of "end" and its line break, so every entry is still
    // complete and only the missing end line gives the cut away.
    const std::vector<Case> cases = {
        {"cut before its end line", whole.substr(0, whole.size() - 4)},
        {"cut inside a line", whole.substr(0, whole.size() / 2)},
        {"empty", ""},
        {"another format", "bwd-file-record 2\nend\n"},
        {"a number that is not one", "bwd-file-record 1\n" + std::string(64, 'a') + " 3 x 1 1 1 p\nend\n"},
        {"more after its end", whole + "junk\n"},
    };
    for (const Case& c : cases) {
        writeFile(temp / "record", c.text);
        EXPECT_TRUE(readFileRecord(temp / "record").empty()) << c.name;
    }
    // A missing record reads like a torn one, as empty, so a caller needs no check of its own and
    // simply hashes.
    EXPECT_TRUE(readFileRecord(temp / "missing").empty());
}

TEST(FileRecord, ThePlanTrustsEveryFileThatKeptItsStampAndHashesNone) {
    TempDir temp;
    const fs::path root = temp / "Game.app";
    buildTree(root, newRelease());
    const std::vector<ManifestEntry> files = manifestEntries(manifestFor(newRelease(), 2, newRevision));
    FileRecord record = recordOf(root, files);
    // A record that vouches for other bytes than the file holds is believed: the
    // proof that nothing was read. (Only the engine writes records.)
    record.at("Contents/MacOS/BWDGame").sha256 = std::string(64, 'f');

    // The counter is a running total that recordOf has already raised, so it is read just before
    // the plan and only the difference counts.
    const std::uint64_t before = bytesHashed();
    const Plan result = plan(root, files, {}, record);
    EXPECT_EQ(bytesHashed() - before, 0u);
    // The file's real bytes match the manifest, so it can only drop out of the reused ones because
    // the plan compared the false digest from the record.
    EXPECT_FALSE(result.reused.count("Contents/MacOS/BWDGame"));
    std::size_t fileCount = 0;
    for (const ManifestEntry& entry : files) fileCount += entry.type == EntryType::File;
    EXPECT_EQ(result.reused.size(), fileCount - 1);
}

TEST(FileRecord, AFileChangedInAnyWaySinceItWasRecordedIsHashedAgain) {
    const std::string game = "Contents/MacOS/BWDGame";
    struct Case {
        std::string name;
        // Changes root/game; gets the recorded modification time to put back.
        std::function<void(const fs::path& file, std::int64_t mtimeNs)> change;
        // Whether the file still holds the manifest's bytes after the change, and so whether the
        // plan may reuse it once it has hashed it again.
        bool intact;
    };
    // Flips the lowest bit of the first byte, so the size stays and the digest does not. The file
    // must not be empty.
    const auto sameSizeOtherBytes = [](const fs::path& file) {
        std::string bytes = readFile(file);
        bytes[0] ^= 1;
        return bytes;
    };
    const std::vector<Case> cases = {
        {"rewritten in place, its modification time put back",
         [&](const fs::path& file, std::int64_t mtimeNs) {
             const std::string bytes = sameSizeOtherBytes(file);
             // Opened without O_TRUNC and written at offset 0, so the file keeps its inode and its
             // size throughout.
             const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             EXPECT_EQ(::pwrite(fd, bytes.data(), 1, 0), 1);
             ::close(fd);
             setModificationTime(file, mtimeNs);
         },
         false},
        {"truncated and written to its size again, its modification time put back",
         [&](const fs::path& file, std::int64_t mtimeNs) {
             // The bytes must be read before the file is cut to nothing, or there would be none
             // left to write back.
             const std::string bytes = sameSizeOtherBytes(file);
             fs::resize_file(file, 0);
             const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
             ::close(fd);
             setModificationTime(file, mtimeNs);
         },
         false},
        {"replaced by another file of its size and modification time",
         [&](const fs::path& file, std::int64_t mtimeNs) {
             // The copy is made beside the file so that the rename stays within one file system
             // and puts another inode under the old name. Its permissions are matched first, so
             // that the mode does not differ too.
             const fs::path other = file.parent_path() / "other";
             writeFile(other, sameSizeOtherBytes(file));
             fs::permissions(other, fs::status(file).permissions());
             setModificationTime(other, mtimeNs);
             fs::rename(other, file);
         },
         false},
        {"touched back to its old modification time",
         [&](const fs::path& file, std::int64_t mtimeNs) { setModificationTime(file, mtimeNs); }, true},
    };
    for (const Case& c : cases) {
        TempDir temp;
        const fs::path root = temp / "Game.app";
        buildTree(root, newRelease());
        const std::vector<ManifestEntry> files = manifestEntries(manifestFor(newRelease(), 2, newRevision));
        const FileRecord record = recordOf(root, files);
        const FileStamp recorded = record.at(game).stamp;
        // Must come after the record is taken and before the change, so that the change gets a
        // later change time than the recorded one.
        afterTheClockMovesPast(temp.path(), recorded.ctimeNs);
        c.change(root / game, recorded.mtimeNs);
        const std::optional<FileStamp> now = regularFileStamp(root / game);
        ASSERT_TRUE(now) << c.name;
        // Shows that the disguise worked: with time and size equal, something else in the stamp
        // must have given the change away.
        EXPECT_EQ(now->mtimeNs, recorded.mtimeNs) << c.name;
        EXPECT_EQ(now->bytes, recorded.bytes) << c.name;

        const std::uint64_t before = bytesHashed();
        const Plan result = plan(root, files, {}, record);
        // Equality with one file's size proves two things: the changed file was hashed exactly
        // once, and no other file was read. The touched file is hashed too, but its bytes match
        // and it stays reused.
        EXPECT_EQ(bytesHashed() - before, recorded.bytes) << c.name << ": only the changed file is read";
        EXPECT_EQ(result.reused.count(game) == 1, c.intact) << c.name;
    }
}

TEST(FileRecord, AnUpdateLeavesTheRecordThatSparesTheNextPlanEveryHash) {
    TempDir temp;
    ScopedHome home{temp / "home"};
    Scenario s(temp / "s");
    const std::vector<ManifestEntry> files = manifestEntries(s.newManifest);
    // This first plan gets no record. Staging leaves its own record in the state folder, and the
    // switch then moves it to the installed name, so the staged one must be gone afterwards.
    const fs::path staged = stage(s.root, files, plan(s.root, files), s.state, noDownloads, {}, s.cache);
    EXPECT_FALSE(readFileRecord(stagedFilesRecord(s.state)).empty());
    activate(s.root, staged, s.state, s.newManifest);
    EXPECT_FALSE(fs::exists(stagedFilesRecord(s.state)));

    const FileRecord record = readFileRecord(installedFilesRecord(s.state));
    const std::uint64_t before = bytesHashed();
    // The installation now holds the new release, so a plan for the same manifest must reuse every
    // file and change no bytes, on the word of the record alone.
    const Plan again = plan(s.root, files, {}, record);
    EXPECT_EQ(bytesHashed() - before, 0u);
    std::set<std::string> all;
    for (const ManifestEntry& entry : files)
        if (entry.type == EntryType::File) all.insert(entry.path);
    EXPECT_EQ(again.reused, all);
    EXPECT_EQ(again.changedBytes, 0u);
}

// An app sealed with the development release key the build trusts.
void sealApp(const fs::path& app) {
    writeSeal(app, SecretKey::read(fs::path(std::string(settings::devKeyDirectory)) / "release.key"));
}

TEST(FileRecord, TheSealCheckOfAStageTakesThePlacedDigestsAndReadsOnlyWhatChanged) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& app, FileRecord& record)> change;
        std::string message;
        // Whether the check has to hash any file at all. The second case fails without reading:
        // its stamp still holds, so the false digest is taken from the record and compared with
        // the seal.
        bool reads;
    };
    const std::string game = "Contents/MacOS/BWDGame";
    const std::string invalid = "The updated Mac app signature is invalid.";
    const std::vector<Case> cases = {
        {"nothing changed", [](const fs::path&, FileRecord&) {}, "no error", false},
        {"a placed digest that is not the seal's",
         [&](const fs::path&, FileRecord& record) { record.at(game).sha256 = std::string(64, 'f'); }, invalid, false},
        {"a file written after it was placed",
         [&](const fs::path& app, FileRecord&) {
             std::string bytes = readFile(app / game);
             bytes[0] ^= 1;
             writeFile(app / game, bytes);
         },
         invalid, true},
        {"no record", [](const fs::path&, FileRecord& record) { record.clear(); }, "no error", true},
    };
    for (const Case& c : cases) {
        TempDir temp;
        const fs::path app = temp / "stage.app";
        buildTree(app, newRelease());
        sealApp(app);
        FileRecord record = recordOf(app, listTree(app, sealFolder));
        // The tree is sealed and recorded by now, so a file rewritten by the case gets a later
        // change time and its stamp no longer matches.
        afterTheClockMovesPast(temp.path(), regularFileStamp(app / game).value().ctimeNs);
        c.change(app, record);
        // The check is given only the app, so the record has to lie in the folder that holds the
        // stage, as it does in a state folder. It is written after the change because some cases
        // edit the record itself.
        writeFileRecord(stagedFilesRecord(temp.path()), record);
        const std::uint64_t before = bytesHashed();
        EXPECT_EQ(errorOf([&] { verifyPlatform(app); }), c.message) << c.name;
        EXPECT_EQ(bytesHashed() - before > 0, c.reads) << c.name;
    }
}

}  // namespace
}  // namespace bwd::testing
