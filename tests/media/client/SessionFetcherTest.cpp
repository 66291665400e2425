/*
 * Tests how SessionFetcher turns session state into calls on its resource source, using a fake
 * source and a fake session. FakeSource records every request, then either throws a chosen HTTP
 * status or writes `content` to a fresh file and reports it with a changed URL and a byte count
 * that can be overridden. FakeSession holds the stop, selection and live flags the fetcher reads,
 * and records every manifest handed back to it. Each test sets these flags, calls fetch, and
 * checks the recorded requests, the result, or the exception type.
 */
#include <gtest/gtest.h>

#include "media/client/SessionFetcher.h"
#include "support/TempDir.h"

namespace quarn::media::client {
namespace {

// Copy of the arguments of one fetchResource call, so tests can check what the fetcher asked for.
struct Call {
    std::string url;
    std::int64_t first, last;
    bool reuse;
};

class FakeSource : public ResourceSource {
public:
    // Keeps only a reference to the directory, so the directory must outlive this source; the
    // fixture declares it first for that reason.
    explicit FakeSource(const test::TempDir& dir) : dir_(dir) {}
    std::vector<Call> calls;
    // A nonzero value makes every fetch throw FetchError with this status. It stays set until
    // changed, so each case that uses it sets it again.
    int failWith = 0;
    std::string content = "#EXTM3U\n";
    // A negative value reports the real content size; anything else is reported in place of the
    // real size, to reach the fetcher's size limit without writing a large file.
    std::int64_t reportedBytes = -1;

    ResourceFile fetchResource(const std::string& url, std::int64_t first, std::int64_t last, bool reuse,
                               Resource) override {
        calls.push_back({url, first, last, reuse});
        if (failWith) throw FetchError(failWith, "HTTP " + std::to_string(failWith));
        // The file is named after the call count (r1, r2, ...), so each fetch gets its own file
        // and earlier bodies are not overwritten.
        auto path = dir_ / ("r" + std::to_string(calls.size()));
        test::writeFile(path, content);
        ResourceFile f;
        f.path = path.string();
        // The suffix makes the reported final URL differ from the request, so a test can tell that
        // the fetcher returns the source's URL rather than echoing its own argument.
        f.url = url + "?final";
        f.bytes = reportedBytes >= 0 ? reportedBytes : static_cast<std::int64_t>(content.size());
        f.headers = {{"Content-Type", "application/x-mpegurl"}};
        return f;
    }

private:
    const test::TempDir& dir_;
};

class FakeSession : public SessionView {
public:
    bool stop = false, awaiting = false, live = false;
    std::vector<std::string> manifests;
    bool stopRequested() const override { return stop; }
    bool awaitingSelection() const override { return awaiting; }
    bool recordingLive() const override { return live; }
    // Stores "group:kind:body", so one string comparison checks the group, the resource kind and
    // the file contents together.
    void manifestRead(const std::string& kind, const std::string& path, int group) override {
        manifests.push_back(std::to_string(group) + ":" + kind + ":" + test::readFile(path));
    }
};

class SessionFetcherTest : public ::testing::Test {
protected:
    // Members are built in declaration order: the directory before the source that refers to it,
    // and the source and session before the fetcher that takes both.
    test::TempDir dir;
    FakeSource source{dir};
    FakeSession session;
    SessionFetcher fetcher{source, session};
};

TEST_F(SessionFetcherTest, ReusesCachedCopiesOnlyForGroupResourcesOfRecordingsThatAreNotLive) {
    struct Case {
        const char* name;
        bool live;
        int group;
        bool reuse;
    } cases[] = {
        {"on demand, group playlist", false, 2, true},
        {"on demand, manifest", false, -1, false},
        {"live, group playlist", true, 2, false},
        {"live, manifest", true, -1, false},
    };
    // The source and session are shared across cases, so the recorded calls are cleared and the
    // live flag is set again on every pass.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        session.live = c.live;
        source.calls.clear();
        auto got = fetcher.fetch("http://h.test/p.m3u8", 5, 9, Resource::Playlist, c.group);
        ASSERT_EQ(source.calls.size(), 1u);
        EXPECT_EQ(source.calls[0].reuse, c.reuse);
        EXPECT_EQ(source.calls[0].first, 5);
        EXPECT_EQ(source.calls[0].last, 9);
        EXPECT_EQ(got.body, "#EXTM3U\n");
        EXPECT_EQ(got.url, "http://h.test/p.m3u8?final");
        ASSERT_EQ(got.headers.size(), 1u);
    }
}

TEST_F(SessionFetcherTest, NothingIsRequestedWhileStoppingOrAwaitingSelection) {
    // The first pass sets only stop and the second sets only awaiting, so each flag is checked
    // alone.
    for (bool awaiting : {false, true}) {
        SCOPED_TRACE(awaiting);
        session.stop = !awaiting;
        session.awaiting = awaiting;
        EXPECT_THROW(fetcher.fetch("http://h.test/m.mpd", 0, -1, Resource::Manifest, -1), FetchStopped);
    }
    EXPECT_TRUE(source.calls.empty());
}

// Only a 404 for a group resource of a live recording becomes NotYetAvailable. A 404 for the
// manifest, a 404 on demand, or any other status reaches the caller as FetchError with the status
// kept.
TEST_F(SessionFetcherTest, LiveNotFoundInAGroupIsNotYetThereEverythingElseFails) {
    struct Case {
        const char* name;
        bool live;
        int group;
        int status;
        bool notYet;
    } cases[] = {
        {"live group 404", true, 0, 404, true},
        {"live manifest 404", true, -1, 404, false},
        {"on-demand group 404", false, 0, 404, false},
        {"live group 403", true, 0, 403, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        session.live = c.live;
        source.failWith = c.status;
        try {
            fetcher.fetch("http://h.test/x", 0, -1, Resource::Playlist, c.group);
            ADD_FAILURE() << "no failure";
        } catch (const NotYetAvailable&) {
            EXPECT_TRUE(c.notYet);
        } catch (const FetchError& e) {
            EXPECT_FALSE(c.notYet);
            EXPECT_EQ(e.status, c.status);
        }
    }
    // Failed fetches never pass a body to the session.
    EXPECT_TRUE(session.manifests.empty());
}

TEST_F(SessionFetcherTest, ManifestsAndPlaylistsGoToTheChangeCheckAndHugeOnesAreRefused) {
    fetcher.fetch("http://h.test/m.m3u8", 0, -1, Resource::Manifest, -1);
    fetcher.fetch("http://h.test/v.m3u8", 0, -1, Resource::Playlist, 1);
    fetcher.fetch("http://h.test/v.mp4", 0, 99, Resource::Index, 1);
    // The Index fetch is missing here: only manifests and playlists are passed on, with the group
    // given to fetch (-1 for the manifest).
    EXPECT_EQ(session.manifests, (std::vector<std::string>{"-1:manifest:#EXTM3U\n", "1:playlist:#EXTM3U\n"}));
    // The content is still 8 bytes; only the reported size goes over the limit, so the refusal
    // must rest on the reported size.
    source.reportedBytes = kMaxClientResourceBytes + 1;
    EXPECT_THROW(fetcher.fetch("http://h.test/m.m3u8", 0, -1, Resource::Manifest, -1), ManifestError);
}

}  // namespace
}  // namespace quarn::media::client
