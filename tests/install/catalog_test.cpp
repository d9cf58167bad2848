// The compiled-in catalog and the resolution of the web site's download link.

#include <gtest/gtest.h>

#include <bwd/settings.hpp>
#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "install/catalog.hpp"
#include "platform/platform.hpp"
#include "support/errors.hpp"
#include "support/https_server.hpp"

namespace bwd::testing {
namespace {

constexpr const char* digest = "a790438ecf006efe4a369cd40178ffde11bf9913e5946e9fb5c12afd9eab8f93";
constexpr const char* revision = "4accf2cd1e483b0f8dbf6d7ddbf018c8ab6c6518";

// Starts from an entry that passes the checks and lets the caller alter it, so each failing case
// differs from a good catalog in one respect. The change works on the catalog in place; an empty
// lambda leaves it valid.
nlohmann::json catalogWith(const std::function<void(nlohmann::json&)>& change) {
    nlohmann::json catalog = {
        {"schema", 1},
        {"version", "2.0.0-alpha"},
        {"platforms",
         {{"macos",
           {{"url", "https://example.test/mac"},
            {"archive_url", "https://cdn.example.test/releases/versions/2.0.0-alpha/download.dmg"},
            {"sha256", digest},
            {"bytes", 11774161591ull},
            {"revision", revision},
            {"minimum_os", "15.0"},
            {"archive_root", "Brinewood Remastered.app"},
            {"max_installed_bytes", 25769803776ull}}},
          {"linux", {{"url", "https://example.test/linux"}}}}}};
    change(catalog);
    return catalog;
}

// Points the global catalog at a text of the test's own and puts back the built-in one afterwards,
// so tests do not see each other's catalogs.
class CatalogTest : public ::testing::Test {
protected:
    // Runs even when a failed assertion ends the test early. The global pointer is restored here,
    // before text_ is destroyed, so it does not dangle.
    ~CatalogTest() override {
        bootstrapCatalog = saved_;
        os::setOsVersionForTesting(std::nullopt);
    }
    // The global keeps only a pointer, so the text has to live in the fixture. A second call
    // replaces the text and sets the pointer again, since the old buffer may be gone.
    std::string use(const nlohmann::json& catalog) {
        text_ = catalog.dump(2);
        bootstrapCatalog = text_.c_str();
        return text_;
    }
    // Taken when the fixture is constructed, before a test can call use().
    const char* saved_ = bootstrapCatalog;
    std::string text_;
};

TEST_F(CatalogTest, SelectsThisPlatformsEntryWithTheCatalogVersionAndChecksIt) {
    os::setOsVersionForTesting("15.1");
    use(catalogWith([](nlohmann::json&) {}));
    const auto release = bootstrapRelease();
    EXPECT_EQ(release.at("version"), "2.0.0-alpha");
    EXPECT_EQ(release.at("bytes"), 11774161591ull);
    EXPECT_EQ(release.at("archive_root"), "Brinewood Remastered.app");
    // The result is the one platform's entry, with the version added from the top level of the
    // catalog, where it is kept once for all platforms.
    EXPECT_FALSE(release.contains("platforms"));

    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> change;
        const char* os;
        std::string message;
    };
    // The explicit reference return matters: without it the lambda would return a copy and the
    // changes would be lost.
    auto entry = [](nlohmann::json& c) -> nlohmann::json& { return c["platforms"]["macos"]; };
    // Each bad identity isolates one rule. The upper-case digest keeps 64 characters (60 old ones
    // and "ABCD"), so only its case is wrong; the short revision has 39 of its 40. In the last row
    // system "15" satisfies minimum "15.0", so a missing part counts as zero.
    const std::vector<Case> cases = {
        {"schema 2", [](nlohmann::json& c) { c["schema"] = 2; }, "15.1", "Unsupported full-game catalog."},
        {"schema as text", [](nlohmann::json& c) { c["schema"] = "1"; }, "15.1", "Unsupported full-game catalog."},
        {"upper-case digest", [&](nlohmann::json& c) { entry(c)["sha256"] = std::string(digest).substr(0, 60) + "ABCD"; },
         "15.1", "Invalid full-game identity."},
        {"short revision", [&](nlohmann::json& c) { entry(c)["revision"] = std::string(revision).substr(1); }, "15.1",
         "Invalid full-game identity."},
        {"numeric digest", [&](nlohmann::json& c) { entry(c)["sha256"] = 7; }, "15.1", "Invalid full-game identity."},
        {"older system", [](nlohmann::json&) {}, "14.6", "This update requires macOS 15.0."},
        {"malformed minimum", [&](nlohmann::json& c) { entry(c)["minimum_os"] = "fifteen"; }, "15.1",
         "Invalid minimum OS."},
        {"system just new enough", [](nlohmann::json&) {}, "15", "no error"},
    };
    for (const auto& c : cases) {
        os::setOsVersionForTesting(c.os);
        use(catalogWith(c.change));
        EXPECT_EQ(errorOf([] { bootstrapRelease(); }), c.message) << c.name;
    }

    use(catalogWith([](nlohmann::json& c) { c["platforms"].erase("macos"); }));
    // Any error will do here; the wording is left open.
    EXPECT_NE(errorOf([] { bootstrapRelease(); }), "no error") << "a catalog without this platform";
}

TEST(GibibytesTest, ShowsOneDecimal) {
    // 11774161591 / 2^30 is about 10.97, so the figure is rounded, not cut to 10.9.
    EXPECT_EQ(gibibytes(11774161591ull), "11.0");
    EXPECT_EQ(gibibytes(0), "0.0");
    EXPECT_EQ(gibibytes(1610612736ull), "1.5");
    EXPECT_EQ(gibibytes(25769803776ull), "24.0");
}

// The web site and the archive host as one scriptable server: the n-th request is
// answered with the n-th redirect of the case, and after the last with the archive.
TEST(ResolveDownloadTest, FollowsOnlyTheAllowedChainToTheVerifiedArchive) {
    constexpr std::uint64_t size = 123456;
    const std::string archive = "/releases/versions/2.0.0-alpha/download.dmg";
    const std::string newRelease = "The download link points to a new release. Please get the latest launcher from " +
                                   std::string(settings::webHost) + ".";
    const std::string differs = "The game download differs from this launcher's verified release.";
    struct Case {
        const char* name;
        std::vector<std::string> redirects;  // "" is a redirect without a target
        std::string message;
        // Requests the server must see, which also shows where the chain stops. A refused target
        // is not contacted: the added query string ends after 1. In the "fifth request" case the
        // fourth answer does point to the archive, but following it would take a fifth request, so
        // the count stays at 4.
        std::size_t requests;
        bool contentLength = true;
        // Body length of the final 200 answer. With size + 1 the address is right and only the
        // length gives the archive away as different.
        std::uint64_t announced = size;
    };
    const std::vector<Case> cases = {
        {"link, folder form, archive", {"/mac/", archive}, "no error", 3},
        {"link, folder, link, archive", {"/mac/", "/mac", archive}, "no error", 4},
        {"a fifth request", {"/mac/", "/mac", "/mac/", archive}, "The game download link redirects too many times.", 4},
        {"the link answers itself", {}, differs, 1},
        {"a query string added", {archive + "?v=2"}, newRelease, 1},
        {"another release", {"/releases/versions/2.1.0/download.dmg"}, newRelease, 1},
        {"no content length", {archive}, differs, 2, false},
        {"another size", {archive}, differs, 2, true, size + 1},
        {"redirect without target", {""}, "The game download link is incomplete.", 1},
    };
    for (const Case& c : cases) {
        // Atomic because the handler runs while this thread is blocked in resolveDownload.
        // Declared before the server so that it outlives the handler that refers to it.
        std::atomic<std::size_t> count{0};
        HttpsServer server([&](const HttpRequest& request) {
            // Resolution must ask with HEAD alone; a GET would get 405 and fail the case.
            if (request.method != "HEAD") return HttpReply(405);
            const std::size_t n = count++;
            // With no redirects the link itself answers 200 with the right size, and is still
            // refused because its address is not the archive's.
            if (n < c.redirects.size())
                return c.redirects[n].empty() ? HttpReply(302) : redirectReply(302, c.redirects[n]);
            HttpReply reply(200, std::string(c.announced, 'x'));
            reply.contentLength = c.contentLength;
            return reply;
        });
        // Redirect targets are relative; libcurl makes them absolute on the server's origin.
        std::string resolved;
        EXPECT_EQ(errorOf([&] { resolved = resolveDownload(server.url() + "/mac", server.url() + archive, size, {}); }),
                  c.message)
            << c.name;
        if (c.message == "no error") {
            EXPECT_EQ(resolved, server.url() + archive) << c.name;
        }
        EXPECT_EQ(server.requests().size(), c.requests) << c.name;
    }
}

TEST(ResolveDownloadTest, RefusesPlainHttpAndUnavailableServers) {
    const std::string archive = "/releases/versions/2.0.0-alpha/download.dmg";
    HttpsServer server([&](const HttpRequest& request) {
        // The first check below names this very target as the allowed archive, so the address
        // comparison cannot be what refuses it.
        if (request.path == "/mac") return redirectReply(301, "http://127.0.0.1:1" + archive);
        if (request.path == "/down") return HttpReply(503);
        return redirectReply(302, "http://127.0.0.1:1/elsewhere");
    });
    const std::string unavailable = "The game download server is unavailable. Please try again.";
    // A plain-HTTP hop that is the allowed archive address fails as a transfer.
    EXPECT_EQ(errorOf([&] { resolveDownload(server.url() + "/mac", "http://127.0.0.1:1" + archive, 10, {}); }),
              unavailable);
    // A plain-HTTP hop anywhere else is a new release.
    EXPECT_NE(errorOf([&] { resolveDownload(server.url() + "/other", server.url() + archive, 10, {}); })
                  .find("points to a new release"),
              std::string::npos);
    EXPECT_EQ(errorOf([&] { resolveDownload(server.url() + "/down", server.url() + archive, 10, {}); }), unavailable);
    // Nothing is expected to listen on port 1, so the connection itself fails and must give the
    // same sentence as the 503.
    EXPECT_EQ(errorOf([&] { resolveDownload("https://127.0.0.1:1/mac", "https://127.0.0.1:1" + archive, 10, {}); }),
              unavailable);
}

}  // namespace
}  // namespace bwd::testing
