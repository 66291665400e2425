// Segments fetched ahead of the intake, for DASH as for HLS: several requests
// in flight (as nginx logged them), each segment handed over as the one asked
// for, a bounded number of bytes held, nothing left behind by a stop.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>

#include "core/Options.h"
#include "media/Control.h"
#include "media/client/Presentation.h"
#include "media/SegmentPrefetch.h"
#include "media/client/SessionFetcher.h"
#include "media/Transport.h"
#include "media/TransportSource.h"
#include "support/MediaFixtures.h"
#include "support/Nginx.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace quarn::media {
namespace {

namespace fs = std::filesystem;

struct OnDemand : client::SessionView {
    bool stopRequested() const override { return false; }
    bool awaitingSelection() const override { return false; }
    bool recordingLive() const override { return false; }
    void manifestRead(const std::string&, const std::string&, int) override {}
};

class SegmentPrefetch : public ::testing::Test {
protected:
    void SetUp() override {
        if (test::mediaFixtures().empty()) GTEST_SKIP() << "needs ffmpeg (Debian package ffmpeg)";
    }
    // A slow server, so that transfers last long enough to overlap.
    void serve(const std::string& limitRate) {
        test::NginxConfig config;
        config.limitRate = limitRate;
        nginx = std::make_unique<test::Nginx>(config);
        fs::create_directory_symlink(test::mediaFixtures(), nginx->root() / "fx");
    }
    void makeTransport(const std::string& connections) {
        auto options = std::make_shared<Options>();
        options->set("max-tries", "1");
        options->set("max-connection-per-server", connections);
        transport.reset();
        transport =
            std::make_unique<Transport>(options, nginx->url("/fx/"), (dir / "cache").string(), control);
    }
    std::string url(const std::string& path) const { return nginx->url("/fx/" + path); }
    // The fixture file a URL of the test server names.
    fs::path fileOf(const std::string& u) const {
        return test::mediaFixtures() / u.substr(nginx->url("/fx/").size());
    }
    std::vector<fs::path> partials() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(dir / "cache"))
            if (entry.path().extension() == ".partial") out.push_back(entry.path());
        return out;
    }

    // Takes every segment of every group as the intake does, group by group
    // in rounds, with the prefetch hook before each fetch. Each file handed
    // back must be the one asked for. Returns the media URLs in intake order.
    std::vector<std::string> record(const std::string& manifest) {
        OnDemand view;
        TransportSource source(*transport);
        client::SessionFetcher fetcher(source, view);
        auto presentation = client::Presentation::open(fetcher, url(manifest));
        std::vector<int> groups;
        for (const auto& g : presentation->groups()) {
            presentation->select(g.index, 0);
            groups.push_back(g.index);
        }
        std::vector<std::string> taken;
        for (bool any = true; any;) {
            any = false;
            for (int g : groups) {
                client::Segment segment;
                if (presentation->next(g, segment) != client::Next::Segment) continue;
                any = true;
                prefetchSegments(*presentation, groups, *transport);
                const auto& where = segment.where;
                if (!where.initUrl.empty()) {
                    auto init = transport->fetchResource(where.initUrl, where.initFirst, where.initLast, true,
                                                         Resource::Init);
                    EXPECT_EQ(test::readFile(init.path), test::readFile(fileOf(where.initUrl)));
                    transport->rememberCachedFile(init.path);
                }
                auto media = transport->fetchResource(where.mediaUrl, where.first, where.last, true);
                EXPECT_EQ(test::readFile(media.path), test::readFile(fileOf(where.mediaUrl)))
                    << where.mediaUrl;
                transport->rememberCachedFile(media.path);
                taken.push_back(where.mediaUrl);
                presentation->advance(g);
            }
        }
        return taken;
    }

    // The most segment requests nginx was serving at one moment.
    std::size_t mostAtOnce(const std::vector<test::NginxRequest>& requests, const std::string& suffix) {
        std::vector<std::pair<double, int>> edges;
        for (const auto& r : requests)
            if (r.uri.ends_with(suffix)) {
                edges.emplace_back(r.started, 1);
                edges.emplace_back(r.finished, -1);
            }
        // An end sorts before a start at the same millisecond: touching is not overlapping.
        std::sort(edges.begin(), edges.end());
        std::size_t most = 0;
        int now = 0;
        for (const auto& [time, delta] : edges) {
            now += delta;
            most = std::max(most, static_cast<std::size_t>(std::max(now, 0)));
        }
        return most;
    }

    std::unique_ptr<test::Nginx> nginx;
    test::TempDir dir;
    std::shared_ptr<Control> control = std::make_shared<Control>();
    std::unique_ptr<Transport> transport;
};

TEST_F(SegmentPrefetch, SeveralSegmentRequestsAreInFlightForDashAndHls) {
    struct Case {
        const char* manifest;
        const char* connections;
        const char* segmentSuffix;
        std::size_t segments;  // media segments of both groups
        bool overlap;
    };
    const Case cases[] = {
        {"dash_number/manifest.mpd", "1", ".m4s", 6, false},
        {"dash_number/manifest.mpd", "4", ".m4s", 6, true},
        {"dash_timeline/manifest.mpd", "4", ".m4s", 7, true},
        {"hls_fmp4/master.m3u8", "4", ".m4s", 7, true},
        {"hls_ts/master.m3u8", "4", ".ts", 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.manifest) + " with " + c.connections + " connections");
        serve("64k");
        makeTransport(c.connections);
        auto taken = record(c.manifest);
        ASSERT_EQ(taken.size(), c.segments);
        // nginx logs a request once its answer went out, which may be after
        // the client has it: wait until every segment taken is in the log.
        std::vector<test::NginxRequest> requests;
        test::waitFor(
            [&] {
                requests = nginx->requests();
                return std::all_of(taken.begin(), taken.end(), [&](const std::string& u) {
                    return std::any_of(requests.begin(), requests.end(),
                                       [&](const auto& r) { return u == nginx->url(r.uri); });
                });
            },
            std::chrono::seconds(10));
        // Prefetched or not, every segment and init segment was asked for once.
        std::map<std::string, int> perUri;
        for (const auto& r : requests)
            if (r.uri.ends_with(c.segmentSuffix) || r.uri.find("init") != std::string::npos) ++perUri[r.uri];
        for (const auto& [uri, n] : perUri) EXPECT_EQ(n, 1) << uri;
        for (const auto& u : taken) EXPECT_EQ(perUri.count(u.substr(nginx->url("").size())), 1u) << u;
        const std::size_t most = mostAtOnce(requests, c.segmentSuffix);
        if (c.overlap)
            EXPECT_GE(most, 3u);
        else
            EXPECT_EQ(most, 1u);
        EXPECT_EQ(transport->inflightCount(), 0u);
        EXPECT_TRUE(partials().empty());
        transport.reset();
        fs::remove_all(dir / "cache");
    }
}

TEST_F(SegmentPrefetch, HeldBytesStayWithinTheBudgetAndClaimedTransfersComplete) {
    serve("256k");
    makeTransport("8");
    const std::int64_t budget = 20000;
    transport->setPrefetchBudget(budget);
    const std::vector<std::string> names = {"dash_number/chunk-stream0-00002.m4s",
                                            "dash_number/chunk-stream0-00003.m4s",
                                            "dash_number/chunk-stream1-00002.m4s"};
    std::vector<Transport::Ahead> wanted;
    for (const auto& n : names) wanted.push_back({url(n), 0, -1, Resource::Media});
    transport->prefetchAhead(wanted);
    EXPECT_EQ(transport->inflightCount(), 3u);
    // The prefetched transfers run while something else is fetched.
    transport->fetchResource(url("dash_number/chunk-stream0-00001.m4s"), 0, -1, true);
    EXPECT_GT(transport->prefetchedBytes(), 0);
    EXPECT_LE(transport->prefetchedBytes(), budget);
    // Claiming frees budget: the held transfers go on and arrive whole.
    for (const auto& n : names) {
        auto response = transport->fetchResource(url(n), 0, -1, true);
        EXPECT_EQ(test::readFile(response.path), test::readFile(test::mediaFixtures() / n));
        EXPECT_LE(transport->prefetchedBytes(), budget);
    }
    EXPECT_EQ(transport->inflightCount(), 0u);
    EXPECT_EQ(transport->prefetchedBytes(), 0);
    auto requests = nginx->waitForRequests(4);
    EXPECT_EQ(requests.size(), 4u);
}

TEST_F(SegmentPrefetch, AStopDropsThePrefetchedTransfersAndTheirFiles) {
    serve("16k");
    makeTransport("8");
    std::vector<Transport::Ahead> wanted;
    for (const char* n : {"dash_number/chunk-stream0-00002.m4s", "dash_number/chunk-stream0-00003.m4s",
                          "dash_number/chunk-stream1-00002.m4s"})
        wanted.push_back({url(n), 0, -1, Resource::Media});
    transport->prefetchAhead(wanted);
    // The small init segment moves the transfers on until it is in.
    transport->fetchResource(url("dash_number/init-stream0.m4s"), 0, -1, true, Resource::Init);
    EXPECT_EQ(transport->inflightCount(), 3u);
    EXPECT_EQ(partials().size(), 3u);
    EXPECT_EQ(control->connections.load(), 3);
    control->requestStop();
    try {
        transport->fetchResource(url("dash_number/chunk-stream0-00001.m4s"), 0, -1, true);
        ADD_FAILURE() << "fetched after a stop";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Media transfer interrupted");
    }
    EXPECT_EQ(transport->inflightCount(), 0u);
    EXPECT_EQ(control->connections.load(), 0);
    EXPECT_TRUE(partials().empty());
    // Nothing is started once the stop is set.
    transport->prefetchAhead(wanted);
    EXPECT_EQ(transport->inflightCount(), 0u);
}

}  // namespace
}  // namespace quarn::media
