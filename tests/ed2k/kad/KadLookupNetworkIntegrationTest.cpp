#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../HashFixtures.h"
#include "KadFixtures.h"
#include "core/Text.h"
#include "ed2k/Link.h"
#include "ed2k/SearchQuery.h"
#include "ed2k/kad/KadId.h"
#include "support/KadCluster.h"
#include "support/RandomBytes.h"
#include "support/WaitFor.h"

namespace quarn::ed2k {
namespace {

using namespace std::chrono_literals;

using test::sha256;

std::string keywordTarget(const std::string& word) {
    SearchQuery query;
    query.keyword = word;
    return kadIdFromHash(kadKeywordId(query));
}

// The last "finished" or "expired" line of a lookup of that purpose and
// target in a node's log: (asked, answered, searched, results).
std::optional<std::array<long, 4>> lookupEnded(const std::string& log, const std::string& purpose,
                                               const std::string& target) {
    const std::regex line("ED2K: Kad " + purpose + " lookup " + toHex(target).substr(0, 8) +
                          " (finished|expired) after [0-9]+ ms: ([0-9]+) asked, ([0-9]+) answered, ([0-9]+) "
                          "searched, ([0-9]+) results");
    std::optional<std::array<long, 4>> last;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        last = std::array<long, 4>{std::stol((*it)[2]), std::stol((*it)[3]), std::stol((*it)[4]),
                                   std::stol((*it)[5])};
    return last;
}

// Nodes 0 (A, shares) and 1 (B, downloads) with random ids; the next three
// sit in the tolerance zone of the file's Kad id, as nodes that keep a
// source must when the publisher is not on their own private network; the
// last sits beside the word the removed search looks for, and is stopped.
class KadLookupNetworkTest : public ::testing::Test {
protected:
    static constexpr std::size_t kNodes = 7;
    static constexpr std::size_t kSilent = 6;

    void SetUp() override {
        content = test::randomBytes(3 * 1024 * 1024 + 17, 41);
        hash = test::fileHashOf(content);
        target = kadIdFromHash(hash);
        std::vector<std::string> ids(kNodes);
        for (std::size_t i = 2; i < 5; ++i)
            ids[i] = test::idAtDistance(target, static_cast<std::uint32_t>(i) << 12);
        ids[kSilent] = test::idAtDistance(keywordTarget(kRemovedWord), 1 << 12);
        cluster = std::make_unique<test::KadCluster>(kNodes, ids);
        if (!cluster->unavailable().empty()) GTEST_SKIP() << cluster->unavailable();
        ASSERT_TRUE(cluster->waitForAll([](test::KadService& n) { return n.nodeCount() >= 4; }, 120s))
            << cluster->describe();
        // Only A publishes, which it does once its port is confirmed open.
        ASSERT_TRUE(test::waitFor([&] { return !cluster->node(0).firewalled(); }, 180s))
            << cluster->describe();
        Link link;
        link.name = "shared.bin";
        link.size = content.size();
        link.hash = hash;
        linkText = formatFileLink(link);
    }

    static constexpr const char* kRemovedWord = "quarnremoved";
    std::string content;
    std::string hash;
    std::string target;
    std::string linkText;
    std::unique_ptr<test::KadCluster> cluster;
};

TEST_F(KadLookupNetworkTest, ASharedFileIsPublishedFoundAndDownloadedThroughKadAlone) {
    test::KadService& a = cluster->node(0);
    test::KadService& b = cluster->node(1);
    test::writeFile(a.dir() / "downloads" / "shared.bin", content);
    a.rpc().result("quarn.addUri", Json::array({Json::array({linkText})}));
    ASSERT_TRUE(test::waitFor(
        [&] {
            auto ended = lookupEnded(a.log(), "publish", target);
            return ended && (*ended)[2] > 0;
        },
        180s))
        << "A never published:\n"
        << a.log();

    // No server, no source in the link: only Kad can name A.
    const Json last = b.downloadLink(linkText, 240s);
    ASSERT_EQ(last["status"], "complete") << last.dump() << "\n" << b.log();
    EXPECT_EQ(sha256(test::readFile(b.dir() / "downloads" / "shared.bin")), sha256(content));
    // The source came from Kad: the log reaches its file in its own time.
    EXPECT_TRUE(test::waitFor(
        [&] { return b.log().find("ED2K: Kad found 1 sources of shared.bin") != std::string::npos; }, 30s))
        << b.log();
}

TEST_F(KadLookupNetworkTest, AKeywordSearchRunsItsKadPartAndRemovingItStopsTheLookup) {
    test::KadService& b = cluster->node(1);
    const std::string word = "quarnsearch";
    // Long enough for the final requests to be answered or time out.
    const std::string gid = b.rpc().result("quarn.ed2kSearch", Json::array({word, Json{{"timeout", 20}}}));
    ASSERT_TRUE(test::waitFor(
        [&] {
            Json results = b.rpc().result("quarn.getEd2kSearchResults", {gid});
            return results["status"] == "complete";
        },
        60s));
    const auto ended = lookupEnded(b.log(), "keyword", keywordTarget(word));
    ASSERT_TRUE(ended) << b.log();
    EXPECT_GT((*ended)[1], 0) << "nodes answered the walk";

    // A node the next word's walk will ask goes silent; its request would time
    // out with a log line only while the lookup still runs.
    cluster->node(kSilent).rpc().stop();
    const std::size_t before = b.log().size();
    const std::string removed = b.rpc().result("quarn.ed2kSearch", Json::array({kRemovedWord}));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(b.rpc().result("quarn.removeEd2kSearch", {removed}), "OK");
    std::this_thread::sleep_for(12s);
    const std::string log = b.log().substr(before);
    EXPECT_FALSE(lookupEnded(log, "keyword", keywordTarget(kRemovedWord))) << log;
    EXPECT_EQ(log.find("ED2K: Kad keyword lookup to "), std::string::npos) << log;
    // The same search left to run does ask the silent node in vain.
    const std::string kept = b.rpc().result("quarn.ed2kSearch", Json::array({kRemovedWord}));
    EXPECT_TRUE(test::waitFor(
        [&] {
            return b.log().find("ED2K: Kad keyword lookup to " + cluster->node(kSilent).contact().address +
                                " timed out") != std::string::npos;
        },
        30s))
        << b.log();
    b.rpc().result("quarn.removeEd2kSearch", {kept});
}

}  // namespace
}  // namespace quarn::ed2k
