// A store whose listings never end: push asks a bounded number of times and says
// why it stops, instead of asking for ever.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/https_server.hpp"
#include "tools/publish/s3_client.hpp"

namespace bwd::testing {
namespace {

// A page of a bucket's listing with one object, truncated and pointing at `next`
// (none: no token at all).
std::string page(int n, const std::string& next) {
    std::string xml = "<?xml version=\"1.0\"?><ListBucketResult><Contents><Key>p/updates/blobs/" + std::to_string(n) +
                      "</Key><Size>1</Size></Contents><IsTruncated>true</IsTruncated>";
    if (!next.empty()) xml += "<NextContinuationToken>" + next + "</NextContinuationToken>";
    return xml + "</ListBucketResult>";
}

// The continuation token a request asked for, "" for the first page.
std::string tokenOf(const HttpRequest& request) {
    const std::string name = "continuation-token=";
    const auto at = request.path.find(name);
    if (at == std::string::npos) return "";
    const auto end = request.path.find('&', at);
    return request.path.substr(at + name.size(), end == std::string::npos ? std::string::npos : end - at - name.size());
}

TEST(BoundedListingTest, AListingThatRepeatsATokenOrNeverEndsIsRefusedWithASentence) {
    static const bool curlReady = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
    ASSERT_TRUE(curlReady);
    struct Case {
        std::string name;
        // The next token after the page asked for with `token`.
        std::function<std::string(const std::string& token)> next;
        std::string expected;
        std::size_t requests;  // the most the listing may ask
    };
    const Case cases[] = {
        {"the same token again", [](const std::string&) { return std::string("a"); }, "repeats itself", 2},
        {"two tokens in turn", [](const std::string& token) { return std::string(token == "a" ? "b" : "a"); },
         "repeats itself", 3},
        {"truncated without a token", [](const std::string&) { return std::string(); }, "says it goes on", 1},
        {"new tokens without end", [](const std::string& token) { return token + "x"; }, "did not end after",
         static_cast<std::size_t>(publish::maxListingPages)},
    };
    for (const auto& c : cases) {
        int served = 0;
        HttpsServer server(
            [&](const HttpRequest& request) { return HttpReply(200, page(++served, c.next(tokenOf(request)))); });
        const publish::S3Client store(publish::s3Target("s3://releases/p", server.url()), {"AKEXAMPLE", "secret"},
                                      BWD_CA);
        std::string message;
        try {
            store.listObjects("p/updates/");
        } catch (const std::exception& error) {
            message = error.what();
        }
        EXPECT_NE(message.find("The object store's list of releases/p/updates/ " + c.expected), std::string::npos)
            << c.name << ": " << message;
        EXPECT_LE(server.requests().size(), c.requests) << c.name;
    }
}

}  // namespace
}  // namespace bwd::testing
