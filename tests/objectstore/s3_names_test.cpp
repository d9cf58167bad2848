// How push names what it sends: destinations, object keys in addresses, and the
// values it reads from the store's XML answers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/publish/s3_client.hpp"

namespace bwd::testing {
namespace {

using publish::encodeKey;
using publish::s3Target;
using publish::xmlValues;

TEST(S3NamesTest, DestinationsNameABucketAndAnOptionalPrefix) {
    struct Case {
        std::string address;
        std::string endpoint;
        std::string bucket;  // empty: refused
        std::string prefix;
        std::string publicUrl;
    };
    const Case cases[] = {
        {"s3://releases", "https://s3.example.com", "releases", "", "https://s3.example.com/releases"},
        {"s3://releases/game/mac", "https://127.0.0.1:9000/", "releases", "game/mac",
         "https://127.0.0.1:9000/releases/game/mac"},
        {"s3://releases/beta/", "https://h", "releases", "beta", "https://h/releases/beta"},
        {"s3://Releases", "https://h", "", "", ""},
        {"s3://ab", "https://h", "", "", ""},
        {"s3://releases//x", "https://h", "", "", ""},
        {"https://h/releases", "https://h", "", "", ""},
        {"s3://releases", "http://h", "", "", ""},
    };
    for (const auto& c : cases) {
        // A refused destination yields no target to look at, so the throw is the only thing
        // checked.
        if (c.bucket.empty()) {
            EXPECT_THROW(s3Target(c.address, c.endpoint), std::runtime_error) << c.address << " at " << c.endpoint;
            continue;
        }
        const auto target = s3Target(c.address, c.endpoint);
        EXPECT_EQ(target.bucket, c.bucket) << c.address;
        EXPECT_EQ(target.prefix, c.prefix) << c.address;
        EXPECT_EQ(target.publicUrl(), c.publicUrl) << c.address;
        // The prefix and one slash come before the name, as in game/mac/updates/macos/latest.json.
        // Without a prefix there must be no leading slash, since S3 would take it as part of the
        // key.
        EXPECT_EQ(target.key("updates/macos/latest.json"),
                  (c.prefix.empty() ? "" : c.prefix + "/") + "updates/macos/latest.json")
            << c.address;
    }
}

TEST(S3NamesTest, KeysAreEncodedAsSignatureVersionFourExpects) {
    struct Case {
        std::string key;
        std::string encoded;
    };
    // Slashes stay as separators. A space becomes %20 and a plus sign %2B, and a letter outside
    // ASCII is escaped byte by byte, so the two bytes of é give %C3%A9.
    const Case cases[] = {
        {"updates/blobs/0123abcdef", "updates/blobs/0123abcdef"},
        {"releases/versions/1.0/download.dmg", "releases/versions/1.0/download.dmg"},
        {"a b+c~d_e-f", "a%20b%2Bc~d_e-f"},
        {"caf\xc3\xa9", "caf%C3%A9"},
        {"x=y&z", "x%3Dy%26z"},
    };
    for (const auto& c : cases) EXPECT_EQ(encodeKey(c.key), c.encoded) << c.key;
}

TEST(S3NamesTest, XmlValuesAreFoundInOrderWithTheirEntitiesDecoded) {
    struct Case {
        std::string xml;
        std::string tag;
        std::vector<std::string> values;
    };
    // Both named and numeric entities are decoded: &quot; and &#34; each give a double quote. An
    // element that is never closed yields no value, just like a tag that does not occur.
    const Case cases[] = {
        {"<R><UploadId>2~abc</UploadId></R>", "UploadId", {"2~abc"}},
        {"<Part><ETag>&quot;9f&quot;</ETag></Part><Part><ETag>&#34;a0&#34;</ETag></Part>", "ETag", {"\"9f\"", "\"a0\""}},
        {"<Key>a&amp;b&lt;c&gt;</Key>", "Key", {"a&b<c>"}},
        {"<Key>open", "Key", {}},
        {"<Other>x</Other>", "Key", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(xmlValues(c.xml, c.tag), c.values) << c.xml;
}

}  // namespace
}  // namespace bwd::testing
