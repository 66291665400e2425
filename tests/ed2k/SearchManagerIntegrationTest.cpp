/*
 * Drives the search manager against a scripted eD2k server on the engine's own event loop: a
 * search waits for login before it is sent, server replies fill its results, and asking for more
 * sends a follow-up request. Replies are credited only to the search sent last, queries the wire
 * format cannot encode are refused at start, searches expire and are later erased on tick, and Kad
 * results are filtered, merged by hash and capped. Each test owns a fresh engine and server, and
 * the fixture stops the network when the test ends.
 */
#include <gtest/gtest.h>

#include "core/Engine.h"
#include "core/Error.h"
#include "core/Options.h"
#include "core/Text.h"
#include "ed2k/Network.h"
#include "ed2k/SearchManager.h"
#include "ed2k/ServerSession.h"
#include "ed2k/Wire.h"
#include "support/Ed2kServer.h"
#include "support/LogCapture.h"
#include "support/RunLoop.h"
#include "support/TempDir.h"

namespace quarn::ed2k {
namespace {

using test::Ed2kServer;


// One server result; fill picks its 16-byte hash through testHash, so equal fills stand for the
// same file.
struct Entry {
    char fill;
    std::int64_t length;
    std::uint32_t sources = 0;
    std::uint32_t complete = 0;
    std::string name = "file.bin";
};

std::string reply(const std::vector<Entry>& entries, bool more) {
    std::string out = le32(static_cast<std::uint32_t>(entries.size()));
    for (const auto& e : entries) {
        out += test::testHash(e.fill) + le32(0x0100007F) + le16(4662) + le32(4);
        // The length is cut to 32 bits, so these replies cannot carry sizes of 4 GiB or more.
        out += stringTag(0x01, e.name) + uint32Tag(0x02, static_cast<std::uint32_t>(e.length)) +
               uint32Tag(0x15, e.sources) + uint32Tag(0x30, e.complete);
    }
    return out + std::string(1, more ? '\x01' : '\x00');
}

// A result as Kad would report it, with extension and network already filled in, so filtering and
// merging can be tested without Kad traffic.
SearchResult kadResult(char fill, std::int64_t length, std::uint32_t sources = 0,
                       std::string extension = "bin") {
    SearchResult result;
    result.hash = test::testHash(fill);
    result.name = "kad name." + extension;
    result.length = length;
    result.sourceCount = sources;
    result.extension = std::move(extension);
    result.sourceNetwork = "kad";
    return result;
}

class ServerSearchTest : public ::testing::Test {
protected:
    // Points the engine's ed2k-server option at the scripted server, so connecting and logging in
    // happen over loopback.
    ServerSearchTest() {
        auto options = test::ed2kOptions(dir.path().string());
        engine = std::make_unique<Engine>(options);
        server = std::make_unique<Ed2kServer>(engine->io(), Ed2kServer::Settings{});
        engine->options()->set("ed2k-server", server->endpoint());
    }
    ~ServerSearchTest() override {
        // Stops the network before the server and engine are destroyed; the empty callback means
        // nothing waits for the stop to finish.
        engine->ed2kNetwork().stop([] {});
    }

    Network& network() { return engine->ed2kNetwork(); }
    SearchManager& searches() { return network().searches(); }
    bool runUntil(const std::function<bool()>& condition) {
        return test::runLoopUntil(engine->io(), condition);
    }
    // A gid that is no longer listed gives an empty Json instead of failing.
    Json results(Gid gid) { return searches().resultsJson(gid).value_or(Json()); }

    test::LogCapture log{log::Level::Debug};
    test::TempDir dir;
    std::unique_ptr<Engine> engine;
    std::unique_ptr<Ed2kServer> server;
};

TEST_F(ServerSearchTest, SentAfterLoginAndFilledFromReplies) {
    SearchQuery query;
    query.keyword = "abc";
    query.minSize = 100;
    // Starting does not send at once: the session is still logged out and the search is listed as
    // active.
    const Gid gid = searches().start(query, 60);
    EXPECT_FALSE(network().session().loggedIn());
    EXPECT_EQ(results(gid)["status"], "active");
    ASSERT_TRUE(runUntil([&] { return server->searches().size() == 1; }));
    EXPECT_EQ(toHex(server->searches()[0]), toHex(encodeSearchExpression(query, false)));

    // minSize is 100, so entry b at 99 bytes is dropped and only a and c count, giving 2 results.
    server->sendToClients(0x33, reply({{'a', 100, 3, 1}, {'b', 99}, {'c', 500, 1}}, true));
    ASSERT_TRUE(runUntil([&] { return searches().resultCount() == 2; }));
    Json object = results(gid);
    EXPECT_EQ(object["gid"], formatGid(gid));
    EXPECT_EQ(object["moreResults"], true);
    const Json& first = object["results"][0];
    std::vector<std::string> keys;
    for (const auto& [key, value] : first.items()) {
        keys.push_back(key);
        EXPECT_TRUE(value.is_string()) << key;
    }
    // Every value is a string, numbers included, and the keys come in this fixed order.
    EXPECT_EQ(keys, (std::vector<std::string>{"hash", "name", "length", "sourceCount", "completeSourceCount",
                                              "fileType", "extension", "mediaArtist", "mediaAlbum",
                                              "mediaTitle", "mediaLength", "mediaBitrate", "mediaCodec",
                                              "sourceNetwork", "ed2kLink"}));
    EXPECT_EQ(first["hash"], toHex(test::testHash('a')));
    EXPECT_EQ(first["length"], "100");
    EXPECT_EQ(first["sourceCount"], "3");
    EXPECT_EQ(first["mediaBitrate"], "0");
    EXPECT_EQ(first["extension"], "bin");
    EXPECT_EQ(first["sourceNetwork"], "server");
    EXPECT_EQ(first["ed2kLink"],
              "ed2k://|file|file.bin|100|" + toHex(test::testHash('a')) + "|sources,127.0.0.1:4662|/");
    Json status;
    network().status(status);
    EXPECT_EQ(status["searchActive"], true);
    EXPECT_EQ(status["searchMoreResults"], true);
    EXPECT_EQ(status["searchResultCount"], "2");

    // Only one request is allowed per announced batch; the second call fails until a new reply
    // says more is available.
    ASSERT_TRUE(searches().requestMore(gid));
    EXPECT_FALSE(searches().requestMore(gid)) << "nothing more announced since";
    ASSERT_TRUE(runUntil([&] { return server->moreRequests() == 1; }));
    // Entry a comes again with larger counts and updates in place (sources 3 to 9, complete 1 to
    // 4), and d is new, for 3 results.
    server->sendToClients(0x33, reply({{'a', 100, 9, 4}, {'d', 200}}, false));
    ASSERT_TRUE(runUntil([&] { return searches().resultCount() == 3; }));
    object = results(gid);
    EXPECT_EQ(object["moreResults"], false);
    EXPECT_EQ(object["results"][0]["sourceCount"], "9");
    EXPECT_EQ(object["results"][0]["completeSourceCount"], "4");
}

TEST_F(ServerSearchTest, RepliesGoToTheSearchSentLast) {
    SearchQuery query;
    query.keyword = "first";
    const Gid first = searches().start(query, 60);
    ASSERT_TRUE(runUntil([&] { return server->searches().size() == 1; }));
    query.keyword = "second";
    const Gid second = searches().start(query, 60);
    ASSERT_TRUE(runUntil([&] { return server->searches().size() == 2; }));
    // This reply arrives after both searches were sent, so it goes to the second one only and the
    // first has nothing to ask more of.
    server->sendToClients(0x33, reply({{'a', 10}}, true));
    ASSERT_TRUE(runUntil([&] { return searches().resultCount() == 1; }));
    EXPECT_TRUE(results(first)["results"].empty());
    EXPECT_EQ(results(second)["results"].size(), 1u);
    EXPECT_FALSE(searches().requestMore(first));

    // Removal succeeds once; removing the same gid again reports false.
    EXPECT_TRUE(searches().remove(second));
    EXPECT_FALSE(searches().remove(second));
    server->sendToClients(0x33, reply({{'b', 10}}, false));
    // Runs the loop for a fixed time because the expected outcome is that nothing changes.
    engine->io().run_for(std::chrono::milliseconds(200));
    EXPECT_EQ(searches().resultCount(), 0u) << "a removed current search takes nothing, nor does another";
}

TEST_F(ServerSearchTest, QueriesTheWireRefusesAreRefusedAtStart) {
    struct Case {
        const char* name;
        SearchQuery query;
        const char* message;
    };
    // The limits shown are a keyword of up to 450 bytes and tag values of up to 20 bytes; one byte
    // more is refused with BadInput.
    const Case cases[] = {
        {"keyword of 451 bytes", {.keyword = std::string(451, 'k')}, "ED2K search keyword is too long."},
        {"file type of 21 bytes",
         {.keyword = "abc", .fileType = std::string(21, 't')},
         "ED2K search tag value is too long."},
        {"extension of 21 bytes",
         {.keyword = "abc", .extension = std::string(21, 'e')},
         "ED2K search tag value is too long."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            searches().start(c.query, 60);
            ADD_FAILURE() << "started";
        } catch (const Error& error) {
            EXPECT_EQ(error.code, ErrorCode::BadInput);
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    // None of the refused queries left an active search behind.
    EXPECT_FALSE(searches().hasActiveSearch());
    // With nothing to search the session stays offline; a good search logs in
    // and is the only one sent, and no later tick fails.
    const Gid gid = searches().start({.keyword = "good"}, 60);
    ASSERT_TRUE(runUntil([&] { return server->searches().size() == 1; }));
    // Two extra ticks must neither resend the search nor log a length error.
    network().tick(steadyNow());
    network().tick(steadyNow());
    EXPECT_EQ(server->searches().size(), 1u);
    for (const auto& message : log.messages())
        EXPECT_EQ(message.find("too long"), std::string::npos) << message;
    EXPECT_TRUE(searches().resultsJson(gid));
}

TEST_F(ServerSearchTest, EndsAtTheDeadlineAndIsErasedAnHourLater) {
    const std::int64_t started = steadyNow();
    const Gid gid = searches().start({.keyword = "abc"}, 60);
    // The deadline is checked at started plus 1000 seconds; the ticks are driven by hand instead
    // of waiting for real time.
    const std::int64_t ended = started + 1000 * kSecond;
    struct Step {
        std::int64_t at;
        bool listed;
        const char* status;
    };
    // Active before the deadline, complete from it on, still listed exactly 3600 seconds after it,
    // and gone one unit later.
    const Step steps[] = {
        {started + 30 * kSecond, true, "active"},
        {ended, true, "complete"},
        {ended + 3600 * kSecond, true, "complete"},
        {ended + 3600 * kSecond + 1, false, ""},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at - started);
        searches().tick(step.at);
        auto object = searches().resultsJson(gid);
        ASSERT_EQ(object.has_value(), step.listed);
        if (object) {
            EXPECT_EQ((*object)["status"], step.status);
        }
    }
}

TEST_F(ServerSearchTest, MergesKadResultsWithFiltersAndALimit) {
    // A maxSize of 0 means no upper bound, and the extension filter MP3 matches results ending in
    // mp3.
    const Gid gid =
        searches().start({.keyword = "abc", .extension = "MP3", .minSize = 100, .maxSize = 0}, 60);
    struct Case {
        const char* name;
        SearchResult result;
        bool kept;
    };
    // 100 passes the inclusive lower bound, 99 does not, another extension or a 15-byte hash is
    // dropped.
    const Case cases[] = {
        {"size at the lower bound", kadResult('a', 100, 0, "mp3"), true},
        {"smaller", kadResult('b', 99, 0, "mp3"), false},
        {"large, no upper bound", kadResult('c', 1LL << 40, 0, "mp3"), true},
        {"other extension", kadResult('d', 500, 0, "ogg"), false},
        {"short hash",
         [] {
             auto r = kadResult('e', 500, 0, "mp3");
             r.hash.resize(15);
             return r;
         }(),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = searches().resultCount();
        searches().addKadResults(gid, {c.result});
        EXPECT_EQ(searches().resultCount(), before + (c.kept ? 1 : 0));
    }
    // The same hash from another network: one result, "both", the larger counts.
    auto again = kadResult('a', 100, 7, "mp3");
    again.sourceNetwork = "server";
    again.name = "other name.mp3";
    searches().addKadResults(gid, {again});
    Json first = results(gid)["results"][0];
    EXPECT_EQ(first["sourceNetwork"], "both");
    EXPECT_EQ(first["sourceCount"], "7");
    EXPECT_EQ(first["name"], "kad name.mp3");

    std::vector<SearchResult> many;
    // 2100 distinct hashes made from the loop counter push the list past its cap of 2000 results.
    for (int i = 0; i < 2100; ++i) {
        auto r = kadResult('x', 1000, 0, "mp3");
        r.hash = le32(static_cast<std::uint32_t>(i)) + std::string(12, 'm');
        many.push_back(r);
    }
    searches().addKadResults(gid, many);
    EXPECT_EQ(searches().resultCount(), 2000u);
    // Even at the cap, a hash already listed still updates: result c at index 1 takes the new
    // count of 12.
    auto known = kadResult('c', 1LL << 40, 12, "mp3");
    searches().addKadResults(gid, {known});
    EXPECT_EQ(results(gid)["results"][1]["sourceCount"], "12");
}

}  // namespace
}  // namespace quarn::ed2k
