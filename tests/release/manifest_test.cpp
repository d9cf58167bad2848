/*
 * Runs update manifests through their checks and pins down which rule each broken one trips. The
 * same manifest can be judged in three shapes: a parsed JSON tree by validate, raw text by
 * readManifest in one pass, and a typed ReleaseManifest by the other validate, and the tests
 * demand that the shapes agree. A typical test takes goodManifest(), changes one thing and calls
 * check, which compares the first two shapes and then lets the tree's exception reach the caller.
 * Later tests take signed text through verifiedManifest, which also holds it against a channel,
 * and unpack the compressed form.
 */
#include <cstring>
#include <limits>
#include <optional>
#include <typeinfo>

#include "fs/chunks.hpp"
#include "fs/hash.hpp"
#include "fs/paths.hpp"
#include "release/manifest.hpp"
#include "release_fixture.hpp"
#include "support/path_cases.hpp"

namespace bwd::testing {
namespace {
using nlohmann::json;

// What a check of manifest text ends in: the error's kind and sentence, or nothing.
struct Verdict {
    // Taken from typeid, so its spelling depends on the compiler. It serves to compare two
    // verdicts of one run, not to be written out as an expected value; empty means that nothing
    // was thrown.
    std::string kind;
    std::string message;
    // Compares both members, so two readers that refuse a text with the same sentence but
    // different exception types still count as disagreeing.
    bool operator==(const Verdict&) const = default;
};
Verdict verdictOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        // Caught by reference, so typeid yields the type that was actually thrown and not
        // std::exception.
        return {typeid(error).name(), error.what()};
    }
    return {};
}
// Lets the test library print a readable verdict when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Verdict& verdict) {
    return out << (verdict.kind.empty() ? "passes" : verdict.kind + ": " + verdict.message);
}

// The one-pass reader on `text` must reach the verdict of parsing it and then
// `validate`, and on a pass read the same entries and the other members alike.
void expectSameVerdict(const std::string& text, const std::string& label) {
    json tree;
    // Parsing sits inside the judged action, so a syntax error is a verdict like any other. The
    // tree is declared outside because a pass compares its contents further down.
    const Verdict expected = verdictOf([&] {
        tree = json::parse(text);
        validate(tree, "macos", "arm64");
    });
    ReleaseManifest typed;
    const Verdict actual = verdictOf([&] { typed = readManifest(text, "macos", "arm64"); });
    EXPECT_EQ(actual, expected) << label;
    // After a refusal by either side there is no complete result to compare, and the disagreement,
    // if any, has been reported already.
    if (!expected.kind.empty() || !actual.kind.empty()) return;
    EXPECT_EQ(typed.files, manifestEntries(tree)) << label;
    // The typed form keeps the entries apart from the header, so the tree has to lose them before
    // the two compare equal. This must follow the line above, which still reads them.
    tree.erase("files");
    EXPECT_EQ(typed.header, tree) << label;
}

// Every case goes through both readers: the check of the parsed document, whose
// error the case looks at, and the one-pass reader of its text.
void check(const json& manifest) {
    std::string text;
    try {
        // dump() throws a type_error on a string that is not valid UTF-8. The text then stays
        // empty, which skips the comparison below.
        text = manifest.dump();
    } catch (const json::type_error&) {
        // Not UTF-8: no text holds it, so only the parsed document can be checked.
    }
    // A disagreement is recorded without ending the test, so the call below still runs. The label
    // is cut to 200 characters because some manifests here are very large.
    if (!text.empty()) expectSameVerdict(text, text.substr(0, 200));
    // Nothing catches this exception, since callers wrap check in expectMessage or EXPECT_THROW to
    // see it.
    validate(manifest, "macos", "arm64");
}

// The defaults satisfy the rules for mode, digest and size, so a refusal of such an entry comes
// from its path or from what the caller passes in.
json fileEntry(const std::string& path, std::uint64_t bytes = 1) {
    return {{"path", path}, {"type", "file"}, {"mode", 0644}, {"sha256", std::string(64, 'c')}, {"bytes", bytes}};
}

// The index of an entry of goodManifest() by its path.
std::size_t entryIndex(const json& manifest, const std::string& path) {
    const auto& files = manifest["files"];
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i]["path"] == path) return i;
    }
    // Failing loudly here keeps a renamed path in goodManifest() from turning a case into a change
    // of the wrong entry.
    throw std::runtime_error("no entry " + path);
}

// The reference points into the files array and goes stale once an entry is added or erased there.
json& entry(json& manifest, const std::string& path) { return manifest["files"][entryIndex(manifest, path)]; }

// A manifest with `count` files in one folder.
json manifestWithFiles(std::size_t count) {
    // `count` is the total number of entries: the folder plus count - 1 files, so a count of 3
    // gives Contents, Contents/f1 and Contents/f2.
    json manifest = goodManifest();
    json files = json::array();
    // Works on the underlying vector so that its room can be reserved once; the limit tests add
    // half a million entries.
    auto& array = files.get_ref<json::array_t&>();
    array.reserve(count);
    array.push_back({{"path", "Contents"}, {"type", "directory"}, {"mode", 0755}});
    for (std::size_t i = 1; i < count; ++i) array.push_back(fileEntry("Contents/f" + std::to_string(i)));
    manifest["files"] = std::move(files);
    return manifest;
}

class ManifestTest : public ReleaseTest {};

// The starting point of the other tests: were this manifest refused, a refusal after a change
// would say nothing about that change.
TEST_F(ManifestTest, AWellFormedManifestPasses) { EXPECT_NO_THROW(check(goodManifest())); }

TEST_F(ManifestTest, EachBrokenRuleGivesItsMessage) {
    const std::string launcherPath = "Contents/MacOS/BWDGame";
    const std::string link = "Contents/Frameworks/Lib";
    // Some numbers are chosen at an edge. Mode 512 is one above 0777, and 2541 is octal 04755, a
    // normal executable mode plus the set-user-id bit. A link in Contents/Frameworks may climb two
    // levels to the app itself, so "../../.." is the first climb that leaves it. The target with a
    // NUL passes its length of 11, because the literal would otherwise end at the NUL.
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        const char* message;
    } cases[] = {
        {"schema 3", [](json& m) { m["schema"] = 3; }, "A newer updater is required."},
        {"protocol 2", [](json& m) { m["protocol"] = 2; }, "A newer updater is required."},
        {"platform", [](json& m) { m["platform"] = "windows"; }, "Update is for another platform."},
        {"architecture", [](json& m) { m["architecture"] = "x86_64"; }, "Update is for another platform."},
        {"revision 39", [](json& m) { m["revision"] = std::string(39, 'a'); }, "Invalid release identity."},
        {"revision upper", [](json& m) { m["revision"] = std::string(39, 'a') + "A"; }, "Invalid release identity."},
        {"sequence 0", [](json& m) { m["sequence"] = 0; }, "Invalid release identity."},
        {"sequence -1", [](json& m) { m["sequence"] = -1; }, "Invalid release identity."},
        {"sequence 1.5", [](json& m) { m["sequence"] = 1.5; }, "Invalid release identity."},
        {"files object", [](json& m) { m["files"] = json::object(); }, "Invalid update inventory."},
        {"case duplicate",
         [](json& m) {
             // Differs from the listed Contents/MacOS only in letter case; on a file system that
             // ignores case, both would be the same folder.
             m["files"].push_back({{"path", "contents/macos"}, {"type", "directory"}, {"mode", 0755}});
         },
         "Duplicate update path."},
        {"exact duplicate", [](json& m) { m["files"].push_back(fileEntry("Contents/Resources/release.json")); },
         "Duplicate update path."},
        {"mode 512", [&](json& m) { entry(m, launcherPath)["mode"] = 512; }, "Unsafe file permissions."},
        {"set-user-id", [&](json& m) { entry(m, launcherPath)["mode"] = 2541; }, "Unsafe file permissions."},
        {"mode -1", [&](json& m) { entry(m, launcherPath)["mode"] = -1; }, "Unsafe file permissions."},
        {"mode 1.5", [&](json& m) { entry(m, launcherPath)["mode"] = 1.5; }, "Unsafe file permissions."},
        {"mode 1e300", [&](json& m) { entry(m, launcherPath)["mode"] = 1e300; }, "Unsafe file permissions."},
        {"sha256 upper", [&](json& m) { entry(m, launcherPath)["sha256"] = std::string(64, 'C'); },
         "Invalid file identity."},
        {"sha256 63", [&](json& m) { entry(m, launcherPath)["sha256"] = std::string(63, 'c'); },
         "Invalid file identity."},
        {"sha256 number", [&](json& m) { entry(m, launcherPath)["sha256"] = 5; }, "Invalid file identity."},
        {"bytes -1", [&](json& m) { entry(m, launcherPath)["bytes"] = -1; }, "Invalid file identity."},
        {"bytes 1.5", [&](json& m) { entry(m, launcherPath)["bytes"] = 1.5; }, "Invalid file identity."},
        {"bytes text", [&](json& m) { entry(m, launcherPath)["bytes"] = "1"; }, "Invalid file identity."},
        {"size overflow",
         [](json& m) {
             // Two sizes of 2^63 add up to 2^64, which wraps to 0 in 64 bits. The total has to be
             // checked before it is added up.
             const std::uint64_t half = std::uint64_t(1) << 63;
             m["files"].push_back(fileEntry("Contents/big1", half));
             m["files"].push_back(fileEntry("Contents/big2", half));
         },
         "Update size overflow."},
        {"absolute link", [&](json& m) { entry(m, link)["target"] = "/usr/lib"; }, "Unsafe symlink."},
        {"empty link", [&](json& m) { entry(m, link)["target"] = ""; }, "Unsafe symlink."},
        {"link colon", [&](json& m) { entry(m, link)["target"] = "a:b"; }, "Unsafe symlink."},
        {"link backslash", [&](json& m) { entry(m, link)["target"] = "a\\b"; }, "Unsafe symlink."},
        {"link line feed", [&](json& m) { entry(m, link)["target"] = "a\nb"; }, "Unsafe symlink."},
        {"link carriage return", [&](json& m) { entry(m, link)["target"] = "a\rb"; }, "Unsafe symlink."},
        {"escaping link", [&](json& m) { entry(m, link)["target"] = "../../.."; }, "Escaping symlink."},
        {"escaping after descent", [&](json& m) { entry(m, link)["target"] = "a/../../../../x"; }, "Escaping symlink."},
        {"link NUL", [&](json& m) { entry(m, link)["target"] = std::string("Versions\0/x", 11); }, "Unsafe symlink."},
        {"link tab", [&](json& m) { entry(m, link)["target"] = "a\tb"; }, "Unsafe symlink."},
        {"link escape byte", [&](json& m) { entry(m, link)["target"] = "a\x1b[2Jb"; }, "Unsafe symlink."},
        {"link DEL", [&](json& m) { entry(m, link)["target"] = "a\x7f"; }, "Unsafe symlink."},
        {"bytes -0", [&](json& m) { entry(m, launcherPath)["bytes"] = json::parse("-0"); }, "Invalid file identity."},
        {"sequence -0", [](json& m) { m["sequence"] = json::parse("-0"); }, "Invalid release identity."},
        {"bad revision, no sequence",
         [](json& m) {
             // The revision must be judged before the sequence is read. In the other order the
             // absent member would raise the JSON library's out_of_range in place of this
             // sentence.
             m["revision"] = std::string(39, 'a');
             m.erase("sequence");
         },
         "Invalid release identity."},
        {"unknown type", [&](json& m) { entry(m, link)["type"] = "hardlink"; }, "Unsupported update entry."},
        {"type case", [&](json& m) { entry(m, link)["type"] = "Symlink"; }, "Unsupported update entry."},
        {"missing folder", [](json& m) { m["files"].erase(entryIndex(m, "Contents/Resources")); },
         "Missing directory or symlink ancestor."},
        {"below a link", [](json& m) { m["files"].push_back(fileEntry("Contents/Frameworks/Lib/x")); },
         "Missing directory or symlink ancestor."},
        {"below a file", [](json& m) { m["files"].push_back(fileEntry("Contents/MacOS/BWDGame/x")); },
         "Missing directory or symlink ancestor."},
        {"unsafe path", [](json& m) { m["files"].push_back(fileEntry("Contents/a:b")); }, "Unsafe update path."},
        {"absolute path", [](json& m) { m["files"].push_back(fileEntry("/Contents/x")); },
         "Absolute or empty update path."},
        {"dot-dot path", [](json& m) { m["files"].push_back(fileEntry("Contents/../x")); }, "Unsafe update component."},
        {"reserved path", [](json& m) { m["files"].push_back(fileEntry("Contents/con.txt")); },
         "Reserved update path."},
        {"unsafe entrypoint", [](json& m) { m["entrypoint"] = "../BWDGame"; }, "Unsafe update component."},
    };
    for (const auto& c : cases) {
        // A new copy for each row, so that one change does not mask or add to the next.
        json manifest = goodManifest();
        c.change(manifest);
        expectMessage([&] { check(manifest); }, c.message, c.name);
    }
}

// How a content travels: compressed, or in chunks, each maybe compressed. Both
// readers accept the same forms, refuse the same with the same sentence, and read
// what they accept into the typed entry. Chunks are as long as the cutter makes
// them: all but the last between the least and the most, so that a file's chunk
// count is bounded by its size.
TEST_F(ManifestTest, TheFormsAContentTravelsInAreReadAndJudged) {
    const std::string launcherPath = "Contents/MacOS/BWDGame";
    const std::string d(64, 'd'), e(64, 'e'), f(64, 'f');
    // The size is a json value and not a number, so that a row can pass text such as "40" for it.
    const auto blob = [](const std::string& sha256, json bytes) { return json{{"sha256", sha256}, {"bytes", bytes}}; };
    // Two of these wrap to 0 when added. The overflow row gives the file a size of 0, so a sum
    // that wrapped unnoticed would match it exactly.
    const std::uint64_t half = std::uint64_t(1) << 63;
    const std::uint64_t least = minChunkBytes, most = maxChunkBytes;
    // The refused rows about chunk length keep the sizes consistent, so that the length rule alone
    // can refuse them: least - 1 and 6 add up to the file's least + 5, but the first chunk is one
    // byte too short to stand before another. A single chunk of 6 bytes passes, since the last
    // chunk may be short.
    struct Case {
        const char* name;
        std::uint64_t bytes;
        json zstd;            // null: absent
        json chunks;          // null: absent
        const char* message;  // empty: accepted
        // Stored forms belong to schema 2. Rows that set 1 expect the call for a newer updater,
        // even when their chunks are malformed, so the schema is judged before the contents of the
        // form.
        int schema = 2;
    } cases[] = {
        {"compressed", 100, blob(d, 40), nullptr, ""},
        {"chunks", least + 6, nullptr, json::array({blob(d, least), blob(e, 6)}), ""},
        {"compressed chunk", least + 6, nullptr,
         json::array({blob(d, least), json{{"sha256", e}, {"bytes", 6}, {"zstd", blob(f, 3)}}}), ""},
        {"longest chunks", 2 * most, nullptr, json::array({blob(d, most), blob(e, most)}), ""},
        {"one chunk of a small file", 6, nullptr, json::array({blob(d, 6)}), ""},
        {"compressed blob name in capitals", 100, blob(std::string(64, 'D'), 40), nullptr, "Invalid file identity."},
        {"empty compressed blob", 100, blob(d, 0), nullptr, "Invalid file identity."},
        {"compressed blob without size", 100, json{{"sha256", d}}, nullptr, "Invalid file identity."},
        {"compressed blob size as text", 100, blob(d, "40"), nullptr, "Invalid file identity."},
        {"compressed form as text", 100, "zstd", nullptr, "Invalid file identity."},
        {"chunks short of the file", least + 6, nullptr, json::array({blob(d, least)}), "Invalid file identity."},
        {"chunks beyond the file", least + 6, nullptr, json::array({blob(d, least), blob(e, 7)}),
         "Invalid file identity."},
        {"empty chunk", least, nullptr, json::array({blob(d, least), blob(e, 0)}), "Invalid file identity."},
        {"chunk sizes overflow", 0, nullptr, json::array({blob(d, half), blob(e, half)}), "Invalid file identity."},
        {"chunks as an object", 4, nullptr, json::object({{"a", blob(d, 4)}}), "Invalid file identity."},
        {"bad compressed chunk", 4, nullptr, json::array({json{{"sha256", d}, {"bytes", 4}, {"zstd", blob(e, 0)}}}),
         "Invalid file identity."},
        {"both forms", 4, blob(e, 2), json::array({blob(d, 4)}), "Invalid file identity."},
        {"a short chunk before the last", 10, nullptr, json::array({blob(d, 4), blob(e, 6)}), "Invalid file identity."},
        {"a chunk one byte short before the last", least + 5, nullptr, json::array({blob(d, least - 1), blob(e, 6)}),
         "Invalid file identity."},
        {"a chunk longer than the cutter makes", most + 1, nullptr, json::array({blob(d, most + 1)}),
         "Invalid file identity."},
        {"a last chunk longer than the cutter makes", least + most + 1, nullptr,
         json::array({blob(d, least), blob(e, most + 1)}), "Invalid file identity."},
        {"a chunk that is no object", least + 6, nullptr, json::array({blob(d, least), 6}), "Invalid file identity."},
        {"compressed in the plain format", 100, blob(d, 40), nullptr, "A newer updater is required.", 1},
        {"chunks in the plain format", least + 6, nullptr, json::array({blob(d, least), blob(e, 6)}),
         "A newer updater is required.", 1},
        {"malformed chunks in the plain format", 10, nullptr, json::array({blob(d, 4), blob(e, 6)}),
         "A newer updater is required.", 1},
    };
    for (const Case& c : cases) {
        json manifest = goodManifest();
        manifest["schema"] = c.schema;
        json& file = entry(manifest, launcherPath);
        file["bytes"] = c.bytes;
        // A null in the table leaves the member out altogether; writing a JSON null into the entry
        // would be another case.
        if (!c.zstd.is_null()) file["zstd"] = c.zstd;
        if (!c.chunks.is_null()) file["chunks"] = c.chunks;
        if (*c.message) {
            expectMessage([&] { check(manifest); }, c.message, c.name);
            continue;
        }
        EXPECT_NO_THROW(check(manifest)) << c.name;
        const std::vector<ManifestEntry> entries = manifestEntries(manifest);
        const ManifestEntry& typed = entries[entryIndex(manifest, launcherPath)];
        // Nothing of the stored form may be lost or added on the way into the typed entry and
        // back, or a manifest written from typed entries would differ from the one read.
        EXPECT_EQ(entryJson(typed), file) << c.name << ": the typed entry writes what it read";
        EXPECT_NO_THROW(validate(ReleaseManifest{manifest, entries}, "macos", "arm64")) << c.name;
    }
}

// A stored form is a file's: on a folder or a link it is refused, in both formats,
// and the typed form of such an entry is refused alike.
TEST_F(ManifestTest, OnlyFilesTravelInAStoredForm) {
    const json form = {{"sha256", std::string(64, 'd')}, {"bytes", 4}};
    // In schema 1 too the sentence is the one about the entry, not the call for a newer updater: a
    // stored form on the wrong type of entry is judged before the schema's own rule.
    for (const int schema : {1, 2}) {
        for (const char* path : {"Contents/Frameworks", "Contents/Frameworks/Lib"}) {
            for (const char* member : {"zstd", "chunks"}) {
                json manifest = goodManifest();
                manifest["schema"] = schema;
                // The std::string makes this a comparison of characters; two plain const char
                // pointers would compare addresses.
                entry(manifest, path)[member] = member == std::string("zstd") ? form : json::array({form});
                const std::string label = std::string(path) + " with " + member + " in schema " +
                                          std::to_string(schema);
                expectMessage([&] { check(manifest); }, "Unsupported update entry.", label);
                // Converted from an unchanged manifest, and the form is then set by hand, so that
                // the typed check is the first to meet it. The index found in `manifest` fits
                // because both list their entries in the same order.
                std::vector<ManifestEntry> entries = manifestEntries(goodManifest());
                ManifestEntry& typed = entries[entryIndex(manifest, path)];
                if (member == std::string("zstd")) typed.zstd = StoredBlob{std::string(64, 'd'), 4};
                else typed.chunks.push_back(Chunk{std::string(64, 'd'), 4, std::nullopt});
                // Has to come after entryIndex, which looks the path up in these files.
                manifest.erase("files");
                expectMessage([&] { validate(ReleaseManifest{manifest, entries}, "macos", "arm64"); },
                              "Unsupported update entry.", label + ", typed");
            }
        }
    }
}

// A chunk list built to exhaust the reader: a gibibyte file in one-byte chunks, as
// many as the largest manifest holds. Both readers refuse it; the one-pass reader
// drops it at its second chunk, and every form of the list the rules refuse gets
// the same verdict from both.
TEST_F(ManifestTest, AChunkListNoFileCanHaveIsRefusedWithoutBuildingIt) {
    const std::string launcherPath = "Contents/MacOS/BWDGame";
    json manifest = goodManifest();
    manifest["schema"] = 2;
    json& file = entry(manifest, launcherPath);
    file["bytes"] = std::uint64_t(1) << 30;
    const json oneByte = {{"sha256", std::string(64, 'd')}, {"bytes", 1}};
    json chunks = json::array();
    // A chunk of one byte is allowed only as the last. The arrival of a second chunk proves that
    // the first was not the last, so the reader needs none of the other 99998 to refuse the list.
    for (int i = 0; i < 100000; ++i) chunks.push_back(oneByte);
    file["chunks"] = std::move(chunks);
    expectMessage([&] { check(manifest); }, "Invalid file identity.", "one-byte chunks");

    // The list refused part-way, then the member given again: the later one counts,
    // as with any repeated member.
    const std::string good = json::array({{{"sha256", std::string(64, 'e')}, {"bytes", 6}}}).dump();
    // Spliced in as text, because a json object holds each member once and cannot express a
    // repeated one.
    std::string text = goodManifest().dump();
    const std::string at = "\"path\":\"" + launcherPath + "\"";
    const std::size_t place = text.find(at);
    // Without a match, the replace below would be called with a position past the end and throw,
    // hiding the cause.
    ASSERT_NE(place, std::string::npos);
    // Gives the entry two chunks members: a list that breaks the rules at its second chunk, then
    // the one from `good`. A reader that dropped the first list must still take the second from
    // scratch.
    text.replace(place, at.size(),
                 at + ",\"chunks\":[{\"bytes\":1,\"sha256\":\"" + std::string(64, 'd') + "\"},{\"bytes\":1}]" +
                     ",\"chunks\":" + good);
    // Only agreement of the two readers is asked for here, not a particular verdict, because the
    // schema alone changes which rule speaks first.
    for (const char* schema : {"\"schema\":1", "\"schema\":2"}) {
        std::string variant = text;
        // goodManifest() is written with schema 1, so the first pass replaces the text by itself
        // and the second turns it into schema 2.
        variant.replace(variant.find("\"schema\":1"), std::strlen("\"schema\":1"), schema);
        expectSameVerdict(variant, schema);
    }
}

json linkEntry(const std::string& path, const std::string& target) {
    return {{"path", path}, {"type", "symlink"}, {"mode", 0777}, {"target", target}};
}
json folderEntry(const std::string& path) { return {{"path", path}, {"type", "directory"}, {"mode", 0755}}; }

// Each target stays inside the app on its own; followed through the other listed
// links the way the system resolves them, they leave it.
TEST_F(ManifestTest, LinksThatLeaveTheAppThroughOtherLinksAreRefused) {
    // Take the first row. Read as plain text, Contents/A/S/../.. ends in Contents. But S points to
    // its parent, so Contents/A/S is Contents, the first ".." reaches the app and the second
    // leaves it. Further rows show that the listing order and the letter case of a name make no
    // difference, and that links which lead back to each other are refused without following them
    // forever.
    struct Case {
        const char* name;
        std::vector<json> entries;
        const char* message;
    } cases[] = {
        {"up through a link to its parent",
         {folderEntry("Contents/A"), linkEntry("Contents/A/S", ".."), linkEntry("L", "Contents/A/S/../..")},
         "Escaping symlink."},
        {"the same listed after the link that uses it",
         {linkEntry("L", "Contents/A/S/../.."), folderEntry("Contents/A"), linkEntry("Contents/A/S", "..")},
         "Escaping symlink."},
        {"named in other letter case",
         {folderEntry("Contents/A"), linkEntry("Contents/A/S", ".."), linkEntry("L", "contents/a/s/../..")},
         "Escaping symlink."},
        {"through a link to the app into a sibling of the stage folder",
         {linkEntry("Contents/Frameworks/Root", "../.."),
          linkEntry("Contents/Resources/Other", "../Frameworks/Root/../Brinewood Remastered.app/Contents")},
         "Escaping symlink."},
        {"through two links",
         {linkEntry("Contents/Frameworks/Up", ".."), linkEntry("Contents/Frameworks/Up2", "Up/.."),
          linkEntry("Contents/Resources/Out", "../Frameworks/Up2/../x")},
         "Escaping symlink."},
        {"ending in .. after a link to the app",
         {linkEntry("Contents/Frameworks/Root", "../.."), linkEntry("Contents/Resources/Out", "../Frameworks/Root/..")},
         "Escaping symlink."},
        {"a loop",
         {linkEntry("Contents/P", "Q/x"), linkEntry("Contents/Q", "P/y"), linkEntry("Contents/R", "P/z")},
         "Unsafe symlink."},
    };
    for (const auto& c : cases) {
        json manifest = goodManifest();
        // The rows are added behind the entries of goodManifest(), whose folders they build on.
        for (const json& added : c.entries) manifest["files"].push_back(added);
        expectMessage([&] { check(manifest); }, c.message, c.name);
    }
}

TEST_F(ManifestTest, LinksThroughLinksThatStayInsideAreAllowed) {
    // Climbing to the app itself is allowed as long as the path goes down again: Root resolves to
    // the app, and Contents/MacOS/BWDGame then continues inside it. A target that names nothing in
    // the inventory is accepted too, since it stays inside.
    struct Case {
        const char* name;
        std::vector<json> entries;
    } cases[] = {
        // The layout of every framework: Engine -> Versions/Current/Engine, Current -> A.
        {"framework layout", {linkEntry("Contents/Frameworks/Engine.framework/Engine", "Versions/Current/Engine")}},
        {"through a link to the app and down again",
         {linkEntry("Contents/Frameworks/Root", "../.."),
          linkEntry("Contents/Resources/Game", "../Frameworks/Root/Contents/MacOS/BWDGame")}},
        {"a link to a link",
         {linkEntry("Contents/Resources/Current", "../Frameworks/Engine.framework/Versions/Current")}},
        {"a link to a missing name", {linkEntry("Contents/Resources/Nothing", "../Frameworks/Missing/x")}},
    };
    for (const auto& c : cases) {
        json manifest = goodManifest();
        for (const json& added : c.entries) manifest["files"].push_back(added);
        EXPECT_NO_THROW(check(manifest)) << c.name;
    }
}

// Validation spares the common path the full check of `relative`; on every path of
// the path tests, ordinary or hostile, it must still reach the same verdict.
TEST_F(ManifestTest, EveryPathOfThePathTestsGetsTheVerdictOfTheFullCheck) {
    std::vector<PathCase> cases = pathKinds;
    cases.insert(cases.end(), hostilePaths.begin(), hostilePaths.end());
    for (const PathCase& c : cases) {
        json manifest = goodManifest();
        // The inventory is built from nothing, so the path cannot clash with an entry of
        // goodManifest(). The entrypoint then names a file that is not listed, which the
        // validation accepts.
        json files = json::array();
        // For a/b/c this lists a and then a/b. A refused path gets no folders, so its own sentence
        // must come before the one about an absent ancestor.
        if (!c.error) {
            // Its folders, so that an accepted path passes as a whole.
            for (auto slash = c.path.find('/'); slash != std::string::npos; slash = c.path.find('/', slash + 1))
                files.push_back(folderEntry(c.path.substr(0, slash)));
        }
        files.push_back(fileEntry(c.path));
        manifest["files"] = files;
        if (c.error) {
            expectMessage([&] { check(manifest); }, c.error, "path '" + c.path + "'");
        } else {
            EXPECT_NO_THROW(check(manifest)) << "path '" << c.path << "'";
        }
    }
}

// The verdict of `relative` alone on a path: its sentence, or empty when accepted.
std::string pathVerdict(const std::string& path) {
    try {
        // The full check serves as the reference, so these tests hold no expected sentences of
        // their own and follow any change in its rules.
        relative(path);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return {};
}

// Checks a manifest holding `path` as a file, with its folders when `relative`
// accepts it, against the verdict of `relative` on the path.
void expectPathVerdict(const std::string& path, const std::string& label) {
    // Taken first because it decides how the manifest is built: an accepted path needs its folders
    // listed to pass, while a refused one must fail without them.
    const std::string expected = pathVerdict(path);
    json manifest = goodManifest();
    json files = json::array();
    if (expected.empty()) {
        for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            files.push_back(folderEntry(path.substr(0, slash)));
    }
    files.push_back(fileEntry(path));
    manifest["files"] = files;
    if (expected.empty()) {
        EXPECT_NO_THROW(check(manifest)) << label;
    } else {
        expectMessage([&] { check(manifest); }, expected, label);
    }
}

// Paths are read several bytes at a time: every byte value, in every place of the
// first words and of a short last one, must still get the verdict of `relative`.
TEST_F(ManifestTest, EveryByteInEveryPlaceOfAPathGetsTheVerdictOfTheFullCheck) {
    for (int byte = 0; byte < 256; ++byte) {
        // If words are eight bytes long, positions 0 to 17 cover two full words and reach into a
        // third. The bytes that follow vary the length, so the tested byte also falls at the end
        // of a path or close to it.
        for (std::size_t before = 0; before <= 17; ++before) {
            for (const std::size_t after : {0, 1, 6}) {
                // Values from 0x80 up are not valid UTF-8 when they stand alone, so check puts
                // those paths through the parsed tree only. The label gives the number because the
                // byte itself may not be printable.
                const std::string path = std::string(before, 'x') + static_cast<char>(byte) + std::string(after, 'y');
                expectPathVerdict(path, "byte " + std::to_string(byte) + " after " + std::to_string(before));
            }
        }
    }
    // Reserved device names starting in every place of a word.
    for (const char* name : {"con", "CoN.txt", "prn", "AUX.", "nul.a", "com1", "LpT9.log", "com0", "lpt", "CONSOLE"}) {
        // Starts at 1, since an empty first component would make the path absolute and test
        // another rule.
        for (std::size_t before = 1; before <= 10; ++before)
            expectPathVerdict(std::string(before, 'x') + "/" + name,
                              std::string(name) + " after " + std::to_string(before));
    }
}

// Letter case is folded several bytes at a time for the duplicate and ancestor
// tests: only ASCII letters fold, in every place of a path.
TEST_F(ManifestTest, OnlyAsciiLettersFoldInEveryPlaceOfAPath) {
    for (int byte = 0x20; byte < 0x80; ++byte) {
        for (std::size_t before = 0; before <= 17; ++before) {
            const std::string path = std::string(before, 'x') + static_cast<char>(byte) + "y";
            // Flipping bit 0x20 swaps the case of an ASCII letter: 'A' is 0x41 and 'a' is 0x61. It
            // also pairs characters that are no letters, such as '[' (0x5B) with '{' (0x7B), and
            // folding by that bit alone would wrongly merge those.
            const std::string flipped = std::string(before, 'x') + static_cast<char>(byte ^ 0x20) + "y";
            // Where either path is refused in its own right, that sentence would come in place of
            // the ones expected here.
            if (!pathVerdict(path).empty() || !pathVerdict(flipped).empty()) continue;
            const bool letter = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
            const std::string label = "byte " + std::to_string(byte) + " after " + std::to_string(before);

            json twice = goodManifest();
            twice["files"] = json::array({fileEntry(path), fileEntry(flipped)});
            json below = goodManifest();
            // The folder and the parent named by the file differ in one bit, so the file finds its
            // folder only if the two fold together. Each byte thus gives opposite results in the
            // two manifests: letters clash in `twice` and match in `below`, other characters do
            // the reverse.
            below["files"] = json::array({folderEntry(path), fileEntry(flipped + "/file")});
            if (letter) {
                expectMessage([&] { check(twice); }, "Duplicate update path.", label);
                EXPECT_NO_THROW(check(below)) << label;
            } else {
                EXPECT_NO_THROW(check(twice)) << label;
                expectMessage([&] { check(below); }, "Missing directory or symlink ancestor.", label);
            }
        }
    }
}

// Digests are judged several characters at a time: every byte value in every
// place but a lower-case hexadecimal digit is refused.
TEST_F(ManifestTest, EveryByteInEveryPlaceOfADigestIsJudged) {
    for (int byte = 0; byte < 256; ++byte) {
        // The first and last places, and places on both sides of multiples of eight, where reading
        // in blocks is most likely to go wrong.
        for (const std::size_t at : {0, 1, 7, 8, 9, 31, 32, 55, 56, 62, 63}) {
            std::string digest(64, 'c');
            // The other 63 characters are valid digits, so the verdict hangs on this one alone.
            digest[at] = static_cast<char>(byte);
            json manifest = goodManifest();
            entry(manifest, "Contents/MacOS/BWDGame")["sha256"] = digest;
            // Worked out separately from the code under test. Upper-case A to F count as wrong,
            // although they are hexadecimal digits elsewhere.
            const bool hex = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'f');
            const std::string label = "byte " + std::to_string(byte) + " at " + std::to_string(at);
            if (hex) {
                EXPECT_NO_THROW(check(manifest)) << label;
            } else {
                expectMessage([&] { check(manifest); }, "Invalid file identity.", label);
            }
        }
    }
}

TEST_F(ManifestTest, EdgeValuesThatAreAllowed) {
    // The counterparts of the refused values: mode 511 is 0777, the highest allowed, and "../.."
    // from Contents/Frameworks is the app itself. Numbers written as 420.0 or 1.0 pass because
    // their value is whole, whereas 1.5 is refused.
    struct Case {
        const char* name;
        std::function<void(json&)> change;
    } cases[] = {
        {"mode 511", [](json& m) { entry(m, "Contents/MacOS/BWDGame")["mode"] = 511; }},
        {"mode 0", [](json& m) { entry(m, "Contents/MacOS/BWDGame")["mode"] = 0; }},
        {"mode 420.0", [](json& m) { entry(m, "Contents/MacOS/BWDGame")["mode"] = 420.0; }},
        {"schema 1.0", [](json& m) { m["schema"] = 1.0; }},
        {"non-ASCII case differs",
         [](json& m) {
             // Case folding covers ASCII only, so é and É keep these two names apart and they are
             // no duplicates.
             m["files"].push_back(fileEntry("Contents/Café"));
             m["files"].push_back(fileEntry("Contents/CAFÉ"));
         }},
        {"link into a sibling folder",
         [](json& m) { entry(m, "Contents/Frameworks/Lib")["target"] = "../Resources/release.json"; }},
        {"link to the app itself", [](json& m) { entry(m, "Contents/Frameworks/Lib")["target"] = "../.."; }},
        {"folder listed after its contents",
         [](json& m) {
             auto& files = m["files"];
             // Copied before the erase, because a reference into the array would then show the
             // entry that moved up. The case shows that ancestors are looked up in the whole
             // inventory, not only among the entries listed before.
             const json first = files[0];
             files.erase(0);
             files.push_back(first);
         }},
        {"largest total",
         [](json& m) {
             // Leaves 4196 bytes below the largest 64-bit value for the other files of
             // goodManifest(). If those grew past that, the sum would overflow and this row would
             // fail.
             m["files"].push_back(fileEntry("Contents/big", std::numeric_limits<std::uint64_t>::max() - 4096 - 100));
         }},
    };
    for (const auto& c : cases) {
        json manifest = goodManifest();
        c.change(manifest);
        EXPECT_NO_THROW(check(manifest)) << c.name;
    }
}

TEST_F(ManifestTest, MissingOrMistypedMembersFailWithTheJsonReadersErrors) {
    // An absent member surfaces as the library's own out_of_range, not as one of the rule
    // sentences. Since check compares exception types as well, the one-pass reader must throw the
    // same type.
    for (const char* member : {"schema", "platform", "revision", "sequence", "files", "entrypoint"}) {
        json manifest = goodManifest();
        manifest.erase(member);
        EXPECT_THROW(check(manifest), json::out_of_range) << member;
    }
    for (const char* member : {"path", "type", "mode", "sha256", "bytes"}) {
        json manifest = goodManifest();
        entry(manifest, "Contents/MacOS/BWDGame").erase(member);
        EXPECT_THROW(check(manifest), json::out_of_range) << member;
    }
    json manifest = goodManifest();
    // A mode given as text is a type error, while a size given as text breaks the file identity
    // rule. The two members are handled differently, and both readers have to keep to that.
    entry(manifest, "Contents/MacOS/BWDGame")["mode"] = "0755";
    EXPECT_THROW(check(manifest), json::type_error);
    manifest = goodManifest();
    manifest["revision"] = 1;
    EXPECT_THROW(check(manifest), json::type_error);
    manifest = goodManifest();
    manifest["files"].push_back({{"path", 5}, {"type", "file"}});
    EXPECT_THROW(check(manifest), json::type_error);
}

TEST_F(ManifestTest, TheInventoryHoldsAtMostHalfAMillionEntries) {
    // The limit is inclusive: exactly maxManifestEntries pass, and the one added below is the
    // first too many.
    json manifest = manifestWithFiles(maxManifestEntries);
    EXPECT_NO_THROW(check(manifest));
    manifest["files"].push_back(fileEntry("Contents/one-more"));
    expectMessage([&] { check(manifest); }, "Invalid update inventory.", "500001 entries");
}

// A publisher judges its manifest in typed form before writing it: the verdict is
// that of the same manifest as JSON.
TEST_F(ManifestTest, TheTypedFormGetsTheVerdictOfTheJsonForm) {
    struct Case {
        const char* name;
        std::function<void(json&)> change;
    } cases[] = {
        {"as it is", [](json&) {}},
        {"duplicate", [](json& m) { m["files"].push_back(fileEntry("contents/macos/bwdgame")); }},
        {"unsafe path", [](json& m) { m["files"].push_back(fileEntry("Contents/a:b")); }},
        {"reserved path", [](json& m) { m["files"].push_back(fileEntry("Contents/con.txt")); }},
        {"bad digest", [](json& m) { entry(m, "Contents/MacOS/BWDGame")["sha256"] = std::string(64, 'C'); }},
        {"mode 512", [](json& m) { entry(m, "Contents/MacOS/BWDGame")["mode"] = 512; }},
        {"missing folder", [](json& m) { m["files"].erase(entryIndex(m, "Contents/Resources")); }},
        {"below a file", [](json& m) { m["files"].push_back(fileEntry("Contents/MacOS/BWDGame/x")); }},
        {"escaping link", [](json& m) { entry(m, "Contents/Frameworks/Lib")["target"] = "../../.."; }},
        {"size overflow",
         [](json& m) {
             m["files"].push_back(fileEntry("Contents/big1", std::uint64_t(1) << 63));
             m["files"].push_back(fileEntry("Contents/big2", std::uint64_t(1) << 63));
         }},
        {"other platform", [](json& m) { m["platform"] = "windows"; }},
        {"unsafe entrypoint", [](json& m) { m["entrypoint"] = "../BWDGame"; }},
    };
    for (const auto& c : cases) {
        json manifest = goodManifest();
        c.change(manifest);
        // The expected verdict is computed from the JSON form, so the table needs no sentences and
        // cannot drift from the rules.
        const Verdict expected = verdictOf([&] { validate(manifest, "macos", "arm64"); });
        // The conversion runs outside verdictOf, so a row it cannot convert would fail the test.
        // Rows therefore break rules with values of the right type, such as mode 512, and leave
        // out ones such as a mode of 1.5.
        ReleaseManifest typed{manifest, manifestEntries(manifest)};
        typed.header.erase("files");
        EXPECT_EQ(verdictOf([&] { validate(typed, "macos", "arm64"); }), expected) << c.name;
    }
}

TEST_F(ManifestTest, EntriesConvertToTheTypedFormAndBack) {
    const json manifest = goodManifest();
    const auto entries = manifestEntries(manifest);
    // Ends the test on a difference in length, since the indexes below are looked up in the JSON
    // array and used on the typed one.
    ASSERT_EQ(entries.size(), manifest["files"].size());
    const auto& link = entries[entryIndex(manifest, "Contents/Frameworks/Lib")];
    EXPECT_EQ(link.type, EntryType::Symlink);
    EXPECT_EQ(link.target, "Versions/Current/Lib");
    const auto& game = entries[entryIndex(manifest, "Contents/MacOS/BWDGame")];
    EXPECT_EQ(game.type, EntryType::File);
    EXPECT_EQ(game.mode, 0755u);
    EXPECT_EQ(game.bytes, 20u);
    // The way back must reproduce the original list in order and content, which the few members
    // checked above do not show.
    EXPECT_EQ(filesJson(entries), manifest["files"]);
}

// Texts whose reading depends on how the reader walks them: the order of members,
// repeated members, values of unexpected shapes, and syntax errors after an entry
// that already broke a rule.
TEST_F(ManifestTest, TheOnePassReaderReachesTheVerdictOfTheTreeOnEveryText) {
    const std::string good = goodManifest().dump();
    // The header and the files are kept as separate pieces of text so that the cases can put them
    // in any order. A json object would sort its members when written and lose that.
    const std::string header = [] {
        json manifest = goodManifest();
        manifest.erase("files");
        const std::string text = manifest.dump();
        return text.substr(1, text.size() - 2);  // the members without braces
    }();
    const std::string files = goodManifest()["files"].dump();
    const std::string badEntry = R"({"path":"Contents/x","type":"file","mode":420,"sha256":"zz","bytes":1})";
    // Takes the brackets off the good list and adds the broken entry at its end, so the reader has
    // accepted every earlier entry by the time it meets the fault.
    const std::string filesWithBadEntry = "[" + files.substr(1, files.size() - 2) + "," + badEntry + "]";
    json otherPlatform = goodManifest();
    otherPlatform["platform"] = "windows";
    otherPlatform.erase("files");
    const std::string otherHeader = otherPlatform.dump().substr(1, otherPlatform.dump().size() - 2);
    // With the files first, the one-pass reader meets a broken entry before it has seen the rest.
    // The reference parses the whole text before it validates, so a syntax error further on wins
    // over the entry's fault, and a later files member replaces the broken one. The reader
    // therefore cannot report an entry's fault the moment it finds it.
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"written order", good},
        {"files first", "{\"files\":" + files + "," + header + "}"},
        {"files last", "{" + header + ",\"files\":" + files + "}"},
        {"broken entry, then another platform", "{\"files\":" + filesWithBadEntry + "," + otherHeader + "}"},
        {"broken entry, then a syntax error", "{\"files\":" + filesWithBadEntry + "," + header + ",}"},
        {"trailing text", good + "x"},
        {"files twice, the broken one first",
         "{\"files\":" + filesWithBadEntry + "," + header + ",\"files\":" + files + "}"},
        {"files twice, the broken one last",
         "{\"files\":" + files + "," + header + ",\"files\":" + filesWithBadEntry + "}"},
        {"files twice, an object last", "{\"files\":" + files + "," + header + ",\"files\":{}}"},
        {"files twice, an object first", "{\"files\":{\"a\":[1]}," + header + ",\"files\":" + files + "}"},
        {"files a number", "{\"files\":5," + header + "}"},
        {"no files", "{" + header + "}"},
        {"empty files", "{\"files\":[]," + header + "}"},
        {"an entry that is a number", "{\"files\":[5]," + header + "}"},
        {"an entry that is an array", "{\"files\":[[{\"path\":\"a\"}]]," + header + "}"},
        {"an entry that is null", "{\"files\":[null]," + header + "}"},
        {"a path given twice, the last one counts",
         "{\"files\":[{\"path\":\"a:b\",\"path\":\"a\",\"type\":\"directory\",\"mode\":493}]," + header + "}"},
        {"a path given twice, the last one broken",
         "{\"files\":[{\"path\":\"a\",\"path\":\"a:b\",\"type\":\"directory\",\"mode\":493}]," + header + "}"},
        {"a path that is an object",
         "{\"files\":[{\"path\":{\"x\":1},\"type\":\"directory\",\"mode\":493}]," + header + "}"},
        {"a mode that is an array",
         "{\"files\":[{\"path\":\"a\",\"type\":\"directory\",\"mode\":[493]}]," + header + "}"},
        {"a mode that is null", "{\"files\":[{\"path\":\"a\",\"type\":\"directory\",\"mode\":null}]," + header + "}"},
        {"unread members of every shape",
         "{\"files\":[{\"path\":\"a\",\"x\":{\"y\":[1,{\"z\":null}]},\"type\":\"directory\",\"w\":true,"
         "\"mode\":493}]," +
             header + "}"},
        {"a nested header member", "{\"files\":" + files + "," + header + ",\"extra\":{\"a\":[1,2,{\"b\":\"c\"}]}}"},
        {"schema given twice", "{\"schema\":2,\"files\":" + files + "," + header + "}"},
        {"schema 1.0", "{\"files\":" + files + "," + header + ",\"schema\":1.0}"},
        {"mode 420.0", "{\"files\":[{\"path\":\"a\",\"type\":\"directory\",\"mode\":420.0}]," + header + "}"},
        {"bytes -0", "{\"files\":[{\"path\":\"a\",\"type\":\"file\",\"mode\":420,\"sha256\":\"" + std::string(64, 'c') +
                         "\",\"bytes\":-0}]," + header + "}"},
        {"a document that is an array", "[" + good + "]"},
        {"a document that is null", "null"},
        {"a document that is a string", "\"manifest\""},
        {"an empty document", ""},
        {"an empty object", "{}"},
        {"not UTF-8", "{\"files\":[],\"platform\":\"mac\xffos\"}"},
    };
    // Calls the comparison directly and not through check, which starts from a json value and
    // could not produce repeated members, syntax errors or bytes that are not UTF-8.
    for (const auto& c : cases) expectSameVerdict(c.text, c.name);
}

TEST_F(ManifestTest, TheOnePassReaderCountsEveryEntryPastTheMost) {
    // The entry past the most allowed is refused as too many, even when an earlier
    // entry broke a rule.
    json manifest = manifestWithFiles(maxManifestEntries);
    // Entry 0 is the folder, so entry 7 is a file and its digest is judged. The reader must go on
    // counting after this fault instead of settling on it.
    manifest["files"][7]["sha256"] = "zz";
    manifest["files"].push_back(fileEntry("Contents/one-more"));
    const std::string text = manifest.dump();
    expectMessage([&] { readManifest(text, "macos", "arm64"); }, "Invalid update inventory.");
}

class FetchedManifestTest : public ReleaseTest {
protected:
    // A channel that names the signed manifest text by its digest.
    json channelFor(const std::string& text) {
        json channel = goodChannel();
        // Digest of the complete signed text, not of the manifest inside it, so a change to the
        // signature alone also breaks the match.
        channel["manifest"] = sha256Hex(text);
        return channel;
    }
    json verify(const std::string& text, const json& channel) {
        // Uses the public half of devKey(), the key the signed texts of these tests are expected
        // to carry.
        return verifiedManifest(text, channel, devKey().publicKeyHex());
    }
};

TEST_F(FetchedManifestTest, AManifestNamedByItsDigestAndAgreeingWithTheChannelIsReturned) {
    const std::string text = signedText(goodManifest());
    // What comes back is the manifest without its signed wrapping, equal to the one that was
    // signed.
    EXPECT_EQ(verify(text, channelFor(text)), goodManifest());
}

TEST_F(FetchedManifestTest, TheTypedFormHoldsTheEntriesAndTheOtherMembers) {
    const std::string text = signedText(goodManifest());
    const ReleaseManifest manifest = verifiedReleaseManifest(text, channelFor(text), devKey().publicKeyHex());
    EXPECT_EQ(manifest.files, manifestEntries(goodManifest()));
    json header = goodManifest();
    header.erase("files");
    // The files must be gone from the header, not present in both places; otherwise this
    // comparison fails.
    EXPECT_EQ(manifest.header, header);
}

TEST_F(FetchedManifestTest, EveryFlippedByteIsAChecksumMismatchBeforeAnySignatureWork) {
    const std::string text = signedText(goodManifest());
    const json channel = channelFor(text);
    // Samples every seventh byte to keep the run short. The positions still fall in all parts of
    // the text, so a flip may break the JSON, the payload or the signature, and the checksum must
    // speak first each time.
    for (std::size_t i = 0; i < text.size(); i += 7) {
        std::string damaged = text;
        // Flipping the lowest bit changes the byte whatever its value, so the damaged text differs
        // from the original in every round.
        damaged[i] = static_cast<char>(damaged[i] ^ 1);
        expectMessage([&] { verify(damaged, channel); }, "Manifest checksum mismatch.", "byte " + std::to_string(i));
    }
}

TEST_F(FetchedManifestTest, AMalformedDigestInTheChannelIsAnInvalidManifestIdentity) {
    const std::string text = signedText(goodManifest());
    json channel = channelFor(text);
    // Leaves 63 characters. The text is undamaged, so the sentence must come from the form of the
    // channel's digest and not from a failed comparison.
    channel["manifest"] = std::string(channel["manifest"]).substr(1);
    expectMessage([&] { verify(text, channel); }, "Invalid manifest identity.");
    // The length is right this time, but G is no hexadecimal digit.
    channel["manifest"] = "G" + std::string(63, '0');
    expectMessage([&] { verify(text, channel); }, "Invalid manifest identity.");
}

TEST_F(FetchedManifestTest, AnyMemberDifferingFromTheChannelIsAMismatch) {
    struct Case {
        const char* member;
        json value;
    } cases[] = {{"minimum_os", "12"}, {"sequence", 8}, {"version", "1.3"}, {"revision", std::string(40, 'e')}};
    for (const auto& c : cases) {
        json manifest = goodManifest();
        manifest[c.member] = c.value;
        // The altered manifest is signed and its digest put in the channel, so checksum and
        // signature both hold. What remains to refuse it is the comparison of its members with
        // those of the channel.
        const std::string text = signedText(manifest);
        expectMessage([&] { verify(text, channelFor(text)); }, "Release metadata mismatch.", c.member);
    }
}

TEST_F(FetchedManifestTest, AnotherGameExecutableIsRefused) {
    json manifest = goodManifest();
    // A well-formed path inside the app, so the path rules have no objection; the launcher's own
    // name is what is demanded.
    manifest["entrypoint"] = "Contents/MacOS/Other";
    const std::string text = signedText(manifest);
    expectMessage([&] { verify(text, channelFor(text)); }, "Unexpected game launcher.");
}

TEST_F(FetchedManifestTest, ValidationRunsBeforeTheComparisonWithTheChannel) {
    json manifest = goodManifest();
    manifest["platform"] = "windows";
    const std::string text = signedText(manifest);
    // The sentence is the one from the validation, not "Release metadata mismatch.", which tells
    // the user more about what is wrong.
    expectMessage([&] { verify(text, channelFor(text)); }, "Update is for another platform.");
}

// A manifest's compressed form comes from the service like any blob: it decodes
// only when it is whole zstd data of at most the largest manifest a launcher takes,
// so a frame that unpacks without end costs no more than a plain manifest could.
TEST_F(ManifestTest, ACompressedManifestDecodesOnlyWithinTheManifestLimit) {
    // The signature here is only filler. Unpacking does not look at it, so a text that decodes
    // still has to be verified afterwards.
    const std::string text = R"({"payload":"e30=","signature":")" + std::string(128, 'a') + R"("})";
    const std::string packed = compressedManifest(text);
    // Spaces pack into very little, so the case also shows that the limit applies to the unpacked
    // size and not to the size of the data received.
    const std::string largest(maxManifestBytes, ' ');
    const struct {
        const char* name;
        std::string bytes;
        // An empty optional stands for a refusal, which is reported without an exception. Empty
        // input is refused as well and does not decode to an empty text.
        std::optional<std::string> expected;
    } cases[] = {
        {"a manifest", packed, text},
        {"the largest manifest", compressedManifest(largest), largest},
        {"one byte past the largest", compressedManifest(std::string(maxManifestBytes + 1, ' ')), std::nullopt},
        {"not zstd", text, std::nullopt},
        {"cut short", packed.substr(0, packed.size() - 4), std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodedManifest(c.bytes), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace bwd::testing
