// A store that ignores conditional writes: push says so and sends nothing, since
// nothing there could keep two publishers from stepping the channel back.

#include <gtest/gtest.h>

#include <string>

#include "support/https_server.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace bwd::testing {
namespace {
namespace fs = std::filesystem;

TEST(WriteConditionTest, AStoreThatIgnoresConditionalWritesIsRefusedBeforeAnythingIsSent) {
    TempDir temp;
    const fs::path app = temp / "v1" / "Brinewood Remastered.app";
    const fs::path tree = temp / "tree";
    ASSERT_EQ(runProgram({BWD_SAMPLE_GAME, app.string(), "--files", "2"}).code, 0);
    const auto published = runProgram({BWD_PUBLISH, "publish", app.string(), "--to", tree.string()});
    ASSERT_EQ(published.code, 0) << published.output;

    // No channel yet, and every write taken, whatever its condition.
    HttpsServer store([](const HttpRequest& request) {
        if (request.method == "PUT") return HttpReply(200);
        return HttpReply(404, "<Error><Code>NoSuchKey</Code></Error>");
    });
    ::setenv("AWS_ACCESS_KEY_ID", "AKEXAMPLE", 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", "secret", 1);
    const auto pushed = runProgram(
        {BWD_PUBLISH, "push", tree.string(), "s3://releases/p", "--endpoint", store.url(), "--ca", BWD_CA});
    ::unsetenv("AWS_ACCESS_KEY_ID");
    ::unsetenv("AWS_SECRET_ACCESS_KEY");
    EXPECT_EQ(pushed.code, 1) << pushed.output;
    EXPECT_NE(pushed.output.find("The object store does not honour conditional writes (If-Match, If-None-Match)"),
              std::string::npos)
        << pushed.output;
    EXPECT_NE(pushed.output.find("Push with --unconditional"), std::string::npos) << pushed.output;
    for (const auto& request : store.requests()) {
        if (request.method != "PUT") continue;
        EXPECT_EQ(request.path, "/releases/p/.write-condition-probe") << "only the probe is written";
        EXPECT_EQ(request.headers.at("if-none-match"), "*");
    }
}

}  // namespace
}  // namespace bwd::testing
