/*
 * Checks the cache that downloads are kept in and the test for free disk space before an update.
 * Files are named by their SHA-256 digest, with suffixes such as ".part" for unfinished downloads
 * and ".importing" for copies being taken over. The cache tests place good, damaged, linked or
 * foreign files under those names, call one function, and then compare its answer or message and
 * what is left on disk. The space tests mount two small volumes, which needs root, and ask for
 * sizes right at the edge of what fits.
 */
#include "net/download_cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <utility>

#include "core/failure.hpp"
#include "core/lock.hpp"
#include "fs/hash.hpp"
#include "platform/platform.hpp"
#include "net_fixture.hpp"
#include "support/random_bytes.hpp"
#include "support/child.hpp"
#include "support/mount.hpp"
#include "support/needs_root.hpp"

namespace bwd {
namespace {

namespace fs = std::filesystem;
using testing::randomBytes;
using testing::readFile;
using testing::writeFile;

// 64 MiB that the space check keeps free on top of what is asked. The exact-fit cases subtract it
// from the free space, so it must equal the reserve downloadSpace uses.
constexpr std::uint64_t margin = 67108864;
constexpr std::uint64_t maxBytes = std::numeric_limits<std::uint64_t>::max();

// Turns the outcome into text, so that success, failure and kind of failure fit in one comparison.
// The prefix makes a ProtectedLocation differ from another exception with the same words. Its
// handler stands first because handlers are tried in order and the general one would catch it.
std::string messageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const ProtectedLocation& e) {
        return std::string("ProtectedLocation: ") + e.what();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// An action that throws nothing also gives Unexpected, so this helper is of use only when another
// kind is expected.
FailureKind failureKindOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return failureKind(e);
    }
    return FailureKind::Unexpected;
}

// The name of the temporary copy during a takeover. += appends to the file name, where / would
// name something inside it.
fs::path withImporting(const fs::path& path) {
    fs::path result = path;
    result += ".importing";
    return result;
}

// Works with two cache folders: the one in use and an older one that files can be taken over from.
// Both exist and are empty when a test starts.
class DownloadCacheTest : public testing::NetTest {
protected:
    const std::string payload = randomBytes(40000, 3);
    // Computed from the payload, which must therefore be declared before it.
    const std::string digest = sha256Hex(payload);
    const fs::path cache = temp / "Downloads";
    const fs::path older = temp / ".bwd-update-0123456789abcdef" / "cache";

    void SetUp() override {
        fs::create_directories(cache);
        fs::create_directories(older);
    }
    // The path of the payload's file in either folder, for instance digest plus ".part" for its
    // partial download.
    fs::path in(const fs::path& folder, const std::string& suffix = "") const { return folder / (digest + suffix); }
};

TEST_F(DownloadCacheTest, TheCacheLivesInTheUserUpdaterFolder) {
    EXPECT_EQ(downloadCacheDirectory(),
              temp.path() / "Library/Application Support/Brinewood Test Builds/Updater/Downloads");
}

// The lock is shared by copies of its holder and ends with the last copy. Another process is
// refused while one copy is left and gets the lock once none is.
TEST_F(DownloadCacheTest, TheLockKeepsOtherProcessesOutForAsLongAsAnyHolderKeepsIt) {
    auto first = lockDownloadCache(cache);
    EXPECT_TRUE(fs::exists(cache / ".download.lock"));
    auto second = first;
    // Drops one of two holders. The lock must survive this, as the child process started next
    // checks.
    first.reset();
    // The child reports by exit code: 0 for a refusal with the right message, 2 for another
    // message and 1 if it got the lock.
    testing::Child other([&] {
        try {
            lockDownloadCache(cache);
        } catch (const std::runtime_error& e) {
            return std::string(e.what()) ==
                           "Another launcher is using the download cache. Wait for it to finish or close it, then retry."
                       ? 0
                       : 2;
        }
        return 1;
    });
    EXPECT_EQ(other.exitCode(), 0);
    second.reset();
    testing::Child later([&] {
        lockDownloadCache(cache);
        return 0;
    });
    EXPECT_EQ(later.exitCode(), 0);
}

// The cache's bound once a game is in place: only a content that is the installed
// file itself (a hard link, costing no room) stays. A cached copy of an installed
// content, a chunk of an assembled file, compressed and partial forms, other
// releases' contents, an image and a takeover go; the lock, a file a launcher never
// writes, and a link stay; and nothing goes while another holder has the cache.
TEST_F(DownloadCacheTest, TrimmingKeepsNoSecondCopyOfTheInstalledGame) {
    const fs::path game = temp / "game";
    const std::string linked = sha256Hex("linked"), copied = sha256Hex("copied"), chunk = sha256Hex("chunk"),
                      other = sha256Hex("other");
    writeFile(game / "linked.pak", "linked");
    writeFile(game / "copied.pak", "copied");
    writeFile(game / "assembled.pak", "chunk and more");
    // Lists whole installed files only. The assembled file is left out, so its chunk matches no
    // installed content and has to go like any unknown digest.
    const std::vector<InstalledContent> installed = {{linked, game / "linked.pak"}, {copied, game / "copied.pak"}};
    struct Case {
        std::string name;
        bool stays;
    };
    const Case cases[] = {
        {copied, false},  // the same bytes as an installed file, in a file of their own
        {linked + ".part", false},
        {linked + ".zst", false},
        {chunk, false},
        {other, false},
        {other + ".part", false},
        {other + ".zst.part", false},
        {other + ".decoding", false},
        {other + ".installer", false},
        {other + ".importing", false},
        {".download.lock", true},
        {"notes.txt", true},
        {other.substr(1), true},  // not a digest
    };
    // The copied content gets its real bytes, so that it is a true duplicate and is still removed.
    // The other files hold a single letter, because trimming is expected to go by name here.
    for (const Case& c : cases) writeFile(cache / c.name, c.name == copied ? "copied" : "x");
    // Both names now lead to one file on disk. Removing the cached name would free nothing, which
    // is why this one may stay.
    fs::create_hard_link(game / "linked.pak", cache / linked);
    const std::string outside = sha256Hex("outside");
    writeFile(temp / "elsewhere", "kept outside");
    // The link has a valid digest as its name, so only its being a link can save it. Its target
    // must be left alone too.
    fs::create_symlink(temp / "elsewhere", cache / outside);

    {
        // The holder lives until the end of this block. Trimming then neither throws nor waits,
        // but leaves each file in place.
        const auto holder = lockDownloadCache(cache);
        trimDownloadCache(cache, installed);
        for (const Case& c : cases) EXPECT_TRUE(fs::exists(cache / c.name)) << c.name << ": the cache was in use";
    }
    trimDownloadCache(cache, installed);
    for (const Case& c : cases) EXPECT_EQ(fs::exists(cache / c.name), c.stays) << c.name;
    EXPECT_TRUE(fs::equivalent(cache / linked, game / "linked.pak")) << "the installed file itself stays";
    EXPECT_TRUE(fs::is_symlink(cache / outside));
    EXPECT_EQ(readFile(temp / "elsewhere"), "kept outside");
    EXPECT_EQ(readFile(game / "copied.pak"), "copied");

    // Once the game's file is replaced by another copy, the cached one is a second copy.
    fs::remove(game / "linked.pak");
    // Because the file was removed first, this creates a new one. The cached name keeps the old
    // file for itself, and though the bytes are equal it now takes up room of its own. Writing
    // over the old file would have kept the two names together.
    writeFile(game / "linked.pak", "linked");
    trimDownloadCache(cache, installed);
    EXPECT_FALSE(fs::exists(cache / linked));
}

TEST_F(DownloadCacheTest, ALinkedOrReadOnlyCacheFolderCannotBeLocked) {
    SKIP_UNLESS_ROOT("needs root to mount a tmpfs");
    fs::create_directories(temp / "real");
    fs::create_directory_symlink(temp / "real", temp / "linked");
    // The folder behind the link is an ordinary one, so the link is the only reason for the
    // refusal. No lock file may appear behind it.
    EXPECT_EQ(messageOf([&] { lockDownloadCache(temp / "linked"); }), "Unsafe download cache directory.");
    EXPECT_FALSE(fs::exists(temp / "real" / ".download.lock"));

    // The expected text starts with the exception's type, since a read-only cache must be reported
    // as a ProtectedLocation and not as a plain error.
    testing::ReadOnlyMount readOnly(temp / "ro");
    EXPECT_EQ(messageOf([&] { lockDownloadCache(temp / "ro"); }),
              "ProtectedLocation: Your download cache is not writable. Move it to a writable location or restore "
              "access, then retry.");
}

// A wrong file is deleted by the check itself, so the caller can start a download without clearing
// the name first.
TEST_F(DownloadCacheTest, OnlyAWholeCorrectFileCountsAsCachedAndAWrongOneIsRemoved) {
    struct Case {
        const char* name;
        std::string bytes;
        bool cached;
    } cases[] = {
        {"correct", payload, true},
        {"one byte short", payload.substr(1), false},
        {"one byte long", payload + "x", false},
        {"right size, other content", randomBytes(payload.size(), 4), false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        writeFile(in(cache), c.bytes);
        EXPECT_EQ(cachedPayload(in(cache), payload.size(), digest, {}), c.cached) << c.name;
        EXPECT_EQ(fs::exists(in(cache)), c.cached) << c.name;
        // This is the full size even for the correct file, because pendingDownload looks at the
        // partial file alone. Callers have to ask cachedPayload first.
        EXPECT_EQ(pendingDownload(in(cache), payload.size()), payload.size()) << c.name;
    }
    // The last case removed its file, so this asks for one that does not exist: the answer is a
    // plain false, not an error.
    EXPECT_FALSE(cachedPayload(in(cache), payload.size(), digest, {}));
}

// The link leads to the correct bytes and is refused all the same. Unlike a wrong regular file,
// which is deleted, an entry of another type raises an error.
TEST_F(DownloadCacheTest, ALinkOrAFolderInPlaceOfACachedFileIsUnsafe) {
    writeFile(temp / "outside", payload);
    fs::create_symlink(temp / "outside", in(cache));
    EXPECT_EQ(messageOf([&] { cachedPayload(in(cache), payload.size(), digest, {}); }), "Unsafe download cache file.");
    fs::remove(in(cache));
    fs::create_directory(in(cache));
    EXPECT_EQ(messageOf([&] { cachedPayload(in(cache), payload.size(), digest, {}); }), "Unsafe download cache file.");
    EXPECT_EQ(readFile(temp / "outside"), payload);
}

// The batch check answers as the single one does for each file, and an unsafe
// file anywhere in the batch fails it, a FIFO included, without waiting on it.
TEST_F(DownloadCacheTest, ABatchAnswersForEachFileAsTheSingleCheckDoes) {
    const std::string other = randomBytes(1000, 5);
    // Each entry has a digest, a size and a path. The paths use plain names here, so the check
    // must take the digest from the entry and not from the file name.
    std::vector<PendingDownload> batch{
        {digest, payload.size(), cache / "correct"},
        {digest, payload.size(), cache / "short"},
        {digest, payload.size(), cache / "damaged"},
        {digest, payload.size(), cache / "absent"},
        {sha256Hex(other), other.size(), cache / "other"},
    };
    writeFile(cache / "correct", payload);
    writeFile(cache / "short", payload.substr(1));
    writeFile(cache / "damaged", randomBytes(payload.size(), 4));
    writeFile(cache / "other", other);
    int reports = 0;
    // The answers come in the order of the batch, one for each entry.
    EXPECT_EQ(cachedPayloads(batch, [&](const std::string&) { ++reports; }),
              (std::vector<bool>{true, false, false, false, true}));
    EXPECT_GE(reports, 1);
    for (const char* removed : {"short", "damaged"}) EXPECT_FALSE(fs::exists(cache / removed)) << removed;
    EXPECT_EQ(readFile(cache / "correct"), payload);

    writeFile(temp / "outside", payload);
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> unsafe = {
        {"a link", [&](const fs::path& at) { fs::create_symlink(temp / "outside", at); }},
        {"a folder", [&](const fs::path& at) { fs::create_directory(at); }},
        {"a FIFO", [&](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
    };
    for (const auto& [name, make] : unsafe) {
        // Takes the place of the missing file, the fourth of five, so the bad entry stands among
        // others and not at the start of the batch.
        make(cache / "absent");
        EXPECT_EQ(messageOf([&] { cachedPayloads(batch, {}); }), "Unsafe download cache file.") << name;
        fs::remove(cache / "absent");
    }
    EXPECT_EQ(readFile(temp / "outside"), payload);
    // An empty batch is allowed and gives an empty answer.
    EXPECT_TRUE(cachedPayloads({}, {}).empty());
}

// Pending bytes are the size minus the partial file's length, and stop at 0: 40000 with 10000
// there leaves 30000, while a partial file of 50000 gives 0 and not a huge unsigned number.
TEST_F(DownloadCacheTest, PendingBytesCountThePartialFile) {
    struct Case {
        const char* name;
        std::optional<std::size_t> part;
        std::uint64_t pending;
    } cases[] = {
        {"no partial file", std::nullopt, 40000},
        {"empty partial file", 0, 40000},
        {"10000 bytes there", 10000, 30000},
        {"complete", 40000, 0},
        {"longer than the file", 50000, 0},
    };
    for (const Case& c : cases) {
        fs::remove(in(cache, ".part"));
        // The filler has nothing to do with the digest, since only the length is looked at.
        if (c.part) writeFile(in(cache, ".part"), std::string(*c.part, 'p'));
        EXPECT_EQ(pendingDownload(in(cache), 40000), c.pending) << c.name;
    }
}

// The link's target does not exist in this test, so the check must look at the link itself and not
// at what it leads to.
TEST_F(DownloadCacheTest, ALinkOrAFolderInPlaceOfAPartialFileIsUnsafe) {
    fs::create_symlink(temp / "outside", in(cache, ".part"));
    EXPECT_EQ(messageOf([&] { pendingDownload(in(cache), 10); }), "Unsafe partial download cache.");
    fs::remove(in(cache, ".part"));
    fs::create_directory(in(cache, ".part"));
    EXPECT_EQ(messageOf([&] { pendingDownload(in(cache), 10); }), "Unsafe partial download cache.");
}

TEST_F(DownloadCacheTest, ACompleteFileOfAnOlderCacheIsCopiedInAndLeftThere) {
    writeFile(in(older), payload);
    // An ordinary file left at the temporary name is replaced, so one interrupted takeover does
    // not block the next.
    writeFile(in(cache, ".importing"), "stale copy of an interrupted takeover");
    EXPECT_TRUE(importCachedPayload(in(older), in(cache), payload.size(), digest, {}));
    EXPECT_EQ(readFile(in(cache)), payload);
    // The file is copied and not moved, so the older cache still has it afterwards.
    EXPECT_EQ(readFile(in(older)), payload);
    EXPECT_FALSE(fs::exists(in(cache, ".importing")));
    EXPECT_TRUE(cachedPayload(in(cache), payload.size(), digest, {}));
}

// Besides damaged files, this covers places to take from that are no use: the cache itself, a
// folder that does not exist and one reached through a link. Each gives false without an error.
TEST_F(DownloadCacheTest, AnOlderCacheOnlyGivesWhatIsCorrect) {
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {{"corrupt", randomBytes(payload.size(), 5)}, {"short", payload.substr(9)}};
    for (const Case& c : cases) {
        writeFile(in(older), c.bytes);
        EXPECT_FALSE(importCachedPayload(in(older), in(cache), payload.size(), digest, {})) << c.name;
        EXPECT_FALSE(fs::exists(in(cache))) << c.name;
        // A wrong file in the older cache stays as it was, unlike one in the cache in use, which
        // the check deletes.
        EXPECT_EQ(readFile(in(older)), c.bytes) << c.name;
    }
    EXPECT_FALSE(importCachedPayload(in(cache), in(cache), payload.size(), digest, {}));
    EXPECT_FALSE(importCachedPayload(temp / "no-such-state" / "cache" / digest, in(cache), payload.size(), digest, {}));
    fs::create_directory_symlink(older, temp / "linked-cache");
    // The bytes are correct now, so the following refusal can only come from the linked folder.
    writeFile(in(older), payload);
    EXPECT_FALSE(importCachedPayload(temp / "linked-cache" / digest, in(cache), payload.size(), digest, {}));
    EXPECT_FALSE(fs::exists(in(cache)));
}

// The older cache sits beside the game, where another account may change a file
// between its check and its copy. Each change below happens while the takeover
// reads the file (the first progress report comes after 4 MiB); whatever it is,
// the digest name gets exactly the checked bytes.
TEST_F(DownloadCacheTest, AnOlderFileChangedDuringTheTakeoverNeverPutsOtherBytesUnderTheDigestName) {
    // 5 MiB, so that the first progress report at 4 MiB comes while there is still something left
    // to read.
    const std::string large = randomBytes(5 << 20, 8);
    const std::string largeDigest = sha256Hex(large);
    const fs::path source = older / largeDigest;
    const fs::path target = cache / largeDigest;
    struct Case {
        const char* name;
        std::function<void()> change;
    } cases[] = {
        {"replaced by other bytes",
         [&] {
             writeFile(temp / "other", randomBytes(large.size(), 9));
             // Renaming swaps the name at once, while a reader that already has the old file open
             // goes on reading the old bytes.
             fs::rename(temp / "other", source);
         }},
        {"replaced by a FIFO",
         [&] {
             fs::remove(source);
             ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0);
         }},
        {"growing", [&] { std::ofstream(source, std::ios::binary | std::ios::app) << randomBytes(3 << 20, 10); }},
    };
    for (const Case& c : cases) {
        fs::remove(source);
        fs::remove(target);
        writeFile(source, large);
        bool changed = false;
        const bool imported = importCachedPayload(source, target, large.size(), largeDigest, [&](const std::string&) {
            // exchange returns the former value and sets the flag, so the change happens at the
            // first report only.
            if (!std::exchange(changed, true)) c.change();
        });
        // Without this the case would also pass if no report came and the file was copied
        // undisturbed.
        EXPECT_TRUE(changed) << c.name;
        EXPECT_TRUE(imported) << c.name;
        EXPECT_EQ(hashFile(target), largeDigest) << c.name;
        EXPECT_FALSE(fs::exists(withImporting(target))) << c.name;
    }
}

// Needs root because only root can give a file to another owner. The bytes are correct or a
// correct beginning, so owner and type are what decide.
TEST_F(DownloadCacheTest, OnlyRegularFilesOfThisUserAreTakenOverFromAnOlderCache) {
    SKIP_UNLESS_ROOT("needs root to change a file's owner");
    struct Case {
        const char* name;
        // Says which of the two names in the older cache the case fills; the other one stays
        // absent.
        const char* which;  // "file" or "part"
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"file of another user", "file",
         [&](const fs::path& p) {
             writeFile(p, payload);
             ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         }},
        {"partial file of another user", "part",
         [&](const fs::path& p) {
             writeFile(p, payload.substr(0, 1000));
             ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         }},
        {"FIFO as the file", "file", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"FIFO as the partial file", "part", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"link to a correct file", "file",
         [&](const fs::path& p) {
             writeFile(temp / "correct", payload);
             fs::create_symlink(temp / "correct", p);
         }},
    };
    for (const Case& c : cases) {
        // Clears all four names, because a refused file stays in the older cache and would still
        // be there for the next case.
        for (const auto& name : {in(older), in(older, ".part"), in(cache), in(cache, ".part")}) fs::remove(name);
        c.make(std::string(c.which) == "file" ? in(older) : in(older, ".part"));
        // The refusal is a plain false, without an exception, and for the FIFOs the call must also
        // return without waiting for a writer.
        EXPECT_FALSE(importCachedPayload(in(older), in(cache), payload.size(), digest, {})) << c.name;
        EXPECT_FALSE(fs::exists(in(cache))) << c.name;
        EXPECT_FALSE(fs::exists(in(cache, ".part"))) << c.name;
    }
}

// Compares the two partial files by length and keeps the longer one, unless the older one is
// longer than the finished file could be. At 40000 of 40000 bytes it is still taken; at 40001 it
// is ignored and the cache's 10000 stay.
TEST_F(DownloadCacheTest, TheLongerPartialDownloadWins) {
    struct Case {
        const char* name;
        std::optional<std::size_t> olderPart;
        std::optional<std::size_t> cachePart;
        std::optional<std::size_t> result;
    } cases[] = {
        {"older 40 KB over cache 10 KB", 40000, 10000, 40000},
        {"older 10 KB under cache 40 KB", 10000, 40000, 40000},
        {"older only", 25000, std::nullopt, 25000},
        {"cache only", std::nullopt, 25000, 25000},
        {"older longer than the file", 40001, 10000, 10000},
    };
    for (const Case& c : cases) {
        fs::remove(in(older, ".part"));
        fs::remove(in(cache, ".part"));
        if (c.olderPart) writeFile(in(older, ".part"), std::string(*c.olderPart, 'o'));
        if (c.cachePart) writeFile(in(cache, ".part"), std::string(*c.cachePart, 'c'));
        // False, even when a partial file was taken over: true is kept for a complete file, and
        // the caller still has to finish the download.
        EXPECT_FALSE(importCachedPayload(in(older), in(cache), 40000, digest, {})) << c.name;
        // file_size throws for a missing file, so the test must stop here if there is none.
        ASSERT_TRUE(fs::exists(in(cache, ".part"))) << c.name;
        EXPECT_EQ(fs::file_size(in(cache, ".part")), *c.result) << c.name;
        if (c.olderPart) {
            // Taking over a partial file leaves the older copy at its full length.
            EXPECT_EQ(fs::file_size(in(older, ".part")), *c.olderPart) << c.name;
        }
    }
}

// A takeover writes to three kinds of names: partial, temporary and final. A link at any of them
// would send the bytes to another file, so the call must fail before it writes.
TEST_F(DownloadCacheTest, LinksInTheWayOfATakeoverAreRefused) {
    writeFile(temp / "outside", "keep");
    struct Case {
        const char* name;
        // Decides which path the takeover goes through, since a whole file and a partial one use
        // different names on the way.
        std::string older;  // what the older cache holds: "file" or "part"
        fs::path link;
        const char* message;
    } cases[] = {
        {"link at the partial target", "part", in(cache, ".part"), "Unsafe partial download cache."},
        {"link at the temporary copy", "file", in(cache, ".importing"), "Unsafe cache migration path."},
        {"link at the final name", "file", in(cache), "Unsafe cache migration path."},
        {"link at the partial temporary copy", "part", in(cache, ".part.importing"), "Unsafe cache migration path."},
    };
    for (const Case& c : cases) {
        fs::remove(in(older));
        fs::remove(in(older, ".part"));
        if (c.older == "file") writeFile(in(older), payload);
        if (c.older == "part") writeFile(in(older, ".part"), payload.substr(0, 100));
        fs::create_symlink(temp / "outside", c.link);
        EXPECT_EQ(messageOf([&] { importCachedPayload(in(older), in(cache), payload.size(), digest, {}); }),
                  c.message)
            << c.name;
        // Removes the link only, so that the next case is stopped by its own link and not by this
        // one.
        fs::remove(c.link);
        EXPECT_EQ(readFile(temp / "outside"), "keep") << c.name;
    }
    writeFile(in(older), payload);
    // A folder at the temporary name is refused too, in contrast to a stale regular file there,
    // which is replaced.
    fs::create_directory(in(cache, ".importing"));
    EXPECT_EQ(messageOf([&] { importCachedPayload(in(older), in(cache), payload.size(), digest, {}); }),
              "Unsafe cache migration path.");
}

// Two small volumes with known free space stand in for the installation disk and
// the cache disk.
class DownloadSpaceTest : public testing::NetTest {
protected:
    // Optional, so that nothing is mounted when the fixture is constructed, before SetUp has
    // checked for root.
    std::optional<testing::ScopedMount> first, second;
    const fs::path install = temp / "disk1" / "Games";
    const fs::path cacheSameDisk = temp / "disk1" / "Downloads";
    const fs::path cacheOtherDisk = temp / "disk2" / "Downloads";

    void SetUp() override {
        SKIP_UNLESS_ROOT("needs root to mount a tmpfs");
        // Both volumes are larger than the 64 MiB margin, so some room is left on each. Their
        // different sizes keep the free space of one from being taken for the other's.
        first.emplace(temp / "disk1", 256ull << 20);
        second.emplace(temp / "disk2", 128ull << 20);
        // Made after mounting, because a mount hides whatever was in the folder before.
        for (const auto& dir : {install, cacheSameDisk, cacheOtherDisk}) fs::create_directories(dir);
    }
};

// The sentence of every space check: the volume and the room still needed there.
std::string shortOn(const fs::path& path, const std::string& room) {
    return "Not enough free space on " + os::volumeName(path) + ": the update needs " + room + " more.";
}

// On one volume the two sizes are added and the margin counts once. With room - 999 to install and
// 1000 to download, the sum is room + 1, so one byte is missing.
TEST_F(DownloadSpaceTest, OnOneVolumeInstallationAndDownloadsShareTheFreeSpace) {
    const std::uint64_t free = fs::space(install).available;
    // The sizes are unsigned, so with less free space than the margin the next subtraction would
    // wrap round to a huge number.
    ASSERT_GT(free, margin + 2);
    const std::uint64_t room = free - margin;
    struct Case {
        const char* name;
        std::uint64_t installBytes, downloadBytes;
        std::string message;
    } cases[] = {
        {"exactly fits", room - 1000, 1000, "no error"},
        {"one byte too many for the installation", room - 999, 1000, shortOn(install, "1 byte")},
        {"nothing to download", room, 0, "no error"},
        {"downloads alone too large", 0, room + 1536, shortOn(install, "1.5 KiB")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(messageOf([&] { downloadSpace(install, cacheSameDisk, c.installBytes, c.downloadBytes); }),
                  c.message)
            << c.name;
}

// Each volume keeps a margin of its own, and the message names the one that is short. Free space
// on one volume does not help the other.
TEST_F(DownloadSpaceTest, OnTwoVolumesEachIsCheckedForItsOwnPart) {
    const std::uint64_t installRoom = fs::space(install).available - margin;
    const std::uint64_t cacheRoom = fs::space(cacheOtherDisk).available - margin;
    struct Case {
        const char* name;
        std::uint64_t installBytes, downloadBytes;
        std::string message;
    } cases[] = {
        {"both exactly fit", installRoom, cacheRoom, "no error"},
        {"installation one byte too large", installRoom + 1, 0, shortOn(install, "1 byte")},
        {"downloads 368 bytes too large", 0, cacheRoom + 368, shortOn(cacheOtherDisk, "368 bytes")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(messageOf([&] { downloadSpace(install, cacheOtherDisk, c.installBytes, c.downloadBytes); }),
                  c.message)
            << c.name;
}

// The margin takes part in the sum, so it can overflow although the sizes alone would fit:
// maxBytes - margin + 1 plus the margin is maxBytes + 1. On one volume the same total comes from
// 1000 plus maxBytes - margin - 999 plus the margin.
TEST_F(DownloadSpaceTest, SizesThatCannotBeAddedAreAnOverflow) {
    struct Case {
        const char* name;
        fs::path cache;
        std::uint64_t installBytes, downloadBytes;
    } cases[] = {
        {"installation at the limit", cacheSameDisk, maxBytes - margin + 1, 0},
        {"installation at the maximum", cacheOtherDisk, maxBytes, 0},
        {"sum on one volume", cacheSameDisk, 1000, maxBytes - margin - 999},
        {"downloads at the limit on another volume", cacheOtherDisk, 0, maxBytes - margin + 1},
    };
    // An overflow has its own message, because a wrapped sum would look small and pass as if there
    // were room.
    for (const Case& c : cases)
        EXPECT_EQ(messageOf([&] { downloadSpace(install, c.cache, c.installBytes, c.downloadBytes); }),
                  "Update size overflow.")
            << c.name;
    // The largest sum that still fits 64 bits is a space question, not an overflow.
    EXPECT_EQ(failureKindOf([&] { downloadSpace(install, cacheSameDisk, 1000, maxBytes - margin - 1000); }),
              FailureKind::NoSpace);
}

// Asks for 0 bytes, so lack of room cannot be the reason: the free space of a folder that does not
// exist cannot be read, and that is an error even when nothing is needed.
TEST_F(DownloadSpaceTest, AMissingCacheFolderCannotBeCompared) {
    EXPECT_EQ(messageOf([&] { downloadSpace(install, temp / "disk2" / "missing", 0, 0); }),
              "Cannot check installation disk space.");
}

}  // namespace
}  // namespace bwd
