// The figures of an update's download as the player sees them: the size the
// question names is the total the progress counts against, also when a cancelled
// download is taken up again.

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "engine/plan.hpp"
#include "engine/stage.hpp"
#include "fs/hash.hpp"
#include "net/download.hpp"
#include "release/manifest.hpp"
#include "scenario.hpp"
#include "support/errors.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"

namespace bwd::testing {
namespace {
namespace fs = std::filesystem;

const ObtainBlob noSingleDownloads = [](const PendingDownload&) {
    throw std::runtime_error("unexpected download");
};

TEST(StagedDownloadTest, ACancelledDownloadResumesCountingWhatIsDoneAgainstTheQuestionsSize) {
    TempDir temp;
    ScopedHome home{temp / "home"};
    Scenario s{temp / "scenario"};
    // The service holds what the scenario put in the cache; the cache starts empty.
    std::map<std::string, std::string> blobs;
    for (const auto& entry : fs::directory_iterator(s.cache)) {
        if (!entry.is_regular_file()) continue;
        blobs[entry.path().filename().string()] = readFile(entry.path());
        fs::remove(entry.path());
    }
    const std::vector<ManifestEntry> files = manifestEntries(s.newManifest);
    const Plan changes = plan(s.root, files);
    const std::uint64_t asked = downloadSize(files, changes, s.state, s.cache);

    // The contents the stage will fetch, with the one that arrives whole; every other
    // one stops half way.
    std::map<std::string, std::uint64_t> wanted;
    for (const ManifestEntry& entry : files)
        if (entry.type == EntryType::File && !changes.reused.count(entry.path)) wanted[entry.sha256] = entry.bytes;
    ASSERT_GE(wanted.size(), 2u);
    std::uint64_t sum = 0;
    for (const auto& [digest, bytes] : wanted) sum += bytes;
    ASSERT_EQ(asked, sum) << "nothing is in the cache yet";
    const std::string whole = wanted.begin()->first;
    std::uint64_t partial = 0;
    for (const auto& [digest, bytes] : wanted)
        if (digest != whole) partial += bytes / 2;
    const std::uint64_t halfWay = wanted[whole] + partial;

    HttpsServer server([&](const HttpRequest& request) {
        const std::string digest = fs::path(request.path).filename().string();
        const auto blob = blobs.find(digest);
        if (blob == blobs.end()) return HttpReply(404);
        HttpReply reply = fileReply(request, blob->second);
        if (digest != whole && !request.rangeStart) reply.stallAfter = blob->second.size() / 2;
        return reply;
    });
    const ObtainPending batch = [&](const std::vector<PendingDownload>& pending, const TextProgress& sink) {
        downloadBatch(server.url(), pending, sink);
    };
    const std::string cancelled = "Update cancelled. Your current game is ready to play.";
    std::vector<Progress> first;
    const TextProgress cancelHalfWay{[](const std::string&) {},
                                     [&](const Progress& value) {
                                         if (value.step != ProgressStep::Downloading) return;
                                         first.push_back(value);
                                         if (value.done >= halfWay) throw std::runtime_error(cancelled);
                                     }};
    EXPECT_EQ(errorOf([&] {
                  stage(s.root, files, changes, s.state, noSingleDownloads, cancelHalfWay, s.cache, batch);
              }),
              cancelled);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front(), downloading(0, asked)) << "the progress counts against the question's size";
    EXPECT_EQ(first.back(), downloading(halfWay, asked));

    // Taken up again: the question leaves out what arrived whole, and the progress
    // starts at the partial downloads against that same size.
    const std::uint64_t askedAgain = downloadSize(files, changes, s.state, s.cache);
    EXPECT_EQ(askedAgain, asked - wanted[whole]);
    std::vector<Progress> resumed;
    const TextProgress record{[](const std::string&) {},
                              [&](const Progress& value) {
                                  if (value.step == ProgressStep::Downloading) resumed.push_back(value);
                              }};
    stage(s.root, files, changes, s.state, noSingleDownloads, record, s.cache, batch);
    ASSERT_FALSE(resumed.empty());
    EXPECT_EQ(resumed.front(), downloading(partial, askedAgain));
    EXPECT_EQ(resumed.back(), downloading(askedAgain, askedAgain));
}

}  // namespace
}  // namespace bwd::testing
