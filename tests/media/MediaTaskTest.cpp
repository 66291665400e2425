/*
 * Tests MediaTask and its RPC methods with scripted session bodies in place of real downloads, so
 * no network or FFmpeg is needed. Each test adds a task whose SessionBody writes the shared
 * Control record under its mutex and, when it must stay running, blocks in waitForRequest until
 * stop or finish is set. The test thread spins the engine's io loop through runUntil until a
 * condition holds, then checks the task's state, status JSON, options and the engine's exit code.
 * The session helper fills in one video track and some progress before the test's own step, and
 * publish marks the record complete. MediaMethodsTest adds a Dispatcher so that quarn.finishMedia
 * and quarn.retryMedia can be sent as JSON-RPC requests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/Engine.h"
#include "core/Options.h"
#include "core/Path.h"
#include "core/TaskFactory.h"
#include "media/Control.h"
#include "media/Failure.h"
#include "media/MediaTask.h"
#include "media/Transport.h"
#include "rpc/Dispatcher.h"
#include "rpc/Methods.h"
#include "support/RunLoop.h"
#include "support/TempDir.h"

namespace quarn::media {
namespace {

namespace fs = std::filesystem;

// Every write to control.record in these tests goes through here, under the same mutex that
// waitForRequest waits on.
void update(Control& control, const std::function<void(TaskRecord&)>& change) {
    std::lock_guard lock(control.mutex);
    change(control.record);
}

// Waits like a session between client steps until the task asks for something.
void waitForRequest(Control& control) {
    // The predicate is checked before any wait, so a stop or finish set before the session got
    // here returns at once; FinishRightAfterTheFirstCommitIsTaken depends on this.
    std::unique_lock lock(control.mutex);
    control.wake.wait(lock, [&] { return control.stop || control.finish; });
}

// A session that reports one track and some progress, then does `rest`.
SessionBody session(std::function<void(Options&, Control&)> rest, bool live = false) {
    // rest and live are captured by value because the returned body outlives this call; the three
    // string arguments are ignored, and rest gets the task's options dereferenced.
    return [rest, live](std::shared_ptr<Options> options, const std::string&, const std::string&,
                        const std::string&, const std::shared_ptr<Control>& control) {
        // On demand the record holds 2500 of 10000 ms, which OnDemandProgress reads as progress
        // 0.250000; live sets duration 0, which StatusWhileRecording sees as lengthKnown false
        // with no progress key.
        update(*control, [&](TaskRecord& r) {
            r.state = live ? "recording" : "downloading";
            r.live = live;
            r.tracks = {Track{"v1", "video", "und", "avc1.64001f", 1280, 720, 2000000, true, 25.0}};
            r.duration = live ? 0 : 10000;
            r.completedDuration = 2500;
            r.downloaded = 4096;
        });
        // Both the record's downloaded field and the byte counter are set to 4096, matching the
        // 4096 that StatusWhileRecording expects from downloadedLength and completedLength().
        control->bytes += 4096;
        rest(*options, *control);
    };
}

// Ends a run as a finished recording would: completedDuration copies duration (10000 on demand, so
// progress 1.000000), and 9000 becomes both output and total length.
void publish(Control& control) {
    update(control, [](TaskRecord& r) {
        r.state = "complete";
        r.completedDuration = r.duration;
        r.outputLength = r.totalLength = 9000;
    });
}

class MediaTaskTest : public ::testing::Test {
protected:
    // Each task's Options is layered on global, so the state and output directories set here reach
    // every task, all of them inside the temporary directory.
    MediaTaskTest() {
        global->set("state-dir", pathText(dir / "state"));
        global->set("dir", pathText(dir / "out"));
    }

    // The loopback URL on port 9 is never fetched by these bodies; its name gives the default stem
    // show and, in CompletedRecordingReportsItsOutput, the protocol hls.
    std::shared_ptr<MediaTask> add(SessionBody body, const OptionPairs& pairs = {},
                                   const std::string& url = "http://127.0.0.1:9/tv/show.m3u8") {
        auto options = std::make_shared<Options>(global);
        options->addAll(pairs);
        auto task = std::make_shared<MediaTask>(engine, newGid(), options, url, std::move(body));
        engine.addTask(task);
        return task;
    }

    // Every call sits inside ASSERT_TRUE, so a condition that never comes true fails the test and
    // does not go on with a half-finished task.
    bool runUntil(const std::function<bool()>& condition) {
        return test::runLoopUntil(engine.io(), condition);
    }

    // The three terminal states; a test waiting on ended returns for success, failure and removal
    // alike, and then checks which one it was.
    static bool ended(const Task& task) {
        return task.state == TaskState::complete || task.state == TaskState::error ||
               task.state == TaskState::removed;
    }

    // An empty key list yields the full status, including the files array and the media object
    // these tests read.
    Json status(const Task& task) {
        Json out = Json::object();
        task.status(out, {});
        return out;
    }

    // Members are built in declaration order: dir first, then global, then engine from global, and
    // they are destroyed in reverse, so the engine goes before the temporary directory is removed.
    test::TempDir dir;
    std::shared_ptr<Options> global = std::make_shared<Options>();
    Engine engine{global};
};

TEST_F(MediaTaskTest, CompletedRecordingReportsItsOutput) {
    // With media-format mkv, the stem show from the URL becomes show.mkv in the files entry
    // checked below.
    auto task = add(session([](Options&, Control& c) { publish(c); }), {{"media-format", "mkv"}});
    ASSERT_TRUE(runUntil([&] { return ended(*task); }));
    EXPECT_EQ(task->state, TaskState::complete);
    EXPECT_EQ(task->completedLength(), 9000);
    EXPECT_EQ(task->totalLength(), 9000);
    // The protocol found is kept for later runs and the saved list.
    EXPECT_EQ(task->options->get("media"), "hls");
    // The media strings below are the values publish and session wrote, formatted as text.
    Json out = status(*task);
    EXPECT_EQ(out["files"][0]["path"], pathText(dir / "out" / "show.mkv"));
    EXPECT_EQ(out["files"][0]["completedLength"], "9000");
    const Json& media = out["media"];
    EXPECT_EQ(media["state"], "complete");
    EXPECT_EQ(media["protocol"], "hls");
    EXPECT_EQ(media["live"], "false");
    EXPECT_EQ(media["duration"], "10000");
    EXPECT_EQ(media["lengthKnown"], "true");
    EXPECT_EQ(media["errorCode"], "");
    // 10000 completed of 10000 ms after publish gives 1.000000.
    EXPECT_EQ(media["progress"], "1.000000");
    ASSERT_EQ(media["tracks"].size(), 1u);
    EXPECT_EQ(media["tracks"][0], (Json{{"id", "v1"},
                                        {"type", "video"},
                                        {"language", "und"},
                                        {"codec", "avc1.64001f"},
                                        {"width", "1280"},
                                        {"height", "720"},
                                        {"bandwidth", "2000000"},
                                        {"frameRate", "25.000000"},
                                        {"selected", "true"}}));
}

TEST_F(MediaTaskTest, StatusWhileRecording) {
    std::atomic<bool> running{false};
    auto task = add(session(
        [&](Options&, Control& c) {
            // lostDuration is set on Control itself, not on the record, yet it shows up in the
            // status media object.
            c.lostDuration = 4000;
            // A segment's transfer that was over before anyone looked.
            c.setConnections(2);
            // The count is already back at 0 when the test first looks.
            c.setConnections(0);
            running = true;
            waitForRequest(c);
        },
        true));
    // Waiting for lostDuration as well as running makes sure the status already carries the
    // session's writes.
    ASSERT_TRUE(runUntil([&] { return running && status(*task)["media"]["lostDuration"] == "4000"; }));
    // 2 is expected although the session set 0 last, so a transfer that began and ended between
    // two polls still shows in connections().
    EXPECT_EQ(task->connections(), 2);
    Json media = status(*task)["media"];
    EXPECT_EQ(media["state"], "recording");
    EXPECT_EQ(media["live"], "true");
    EXPECT_EQ(media["completedDuration"], "2500");
    EXPECT_EQ(media["downloadedLength"], "4096");
    EXPECT_EQ(media["lengthKnown"], "false");
    EXPECT_FALSE(media.contains("progress"));
    EXPECT_EQ(task->completedLength(), 4096);
    // The session is blocked in waitForRequest; removal has to wake it through Control, or ended
    // would never hold.
    engine.removeTask(task, false);
    ASSERT_TRUE(runUntil([&] { return ended(*task); }));
    EXPECT_EQ(task->state, TaskState::removed);
}

TEST_F(MediaTaskTest, OnDemandProgress) {
    std::atomic<bool> running{false};
    auto task = add(session([&](Options&, Control& c) {
        running = true;
        waitForRequest(c);
    }));
    ASSERT_TRUE(runUntil([&] { return running && status(*task)["media"]["state"] == "downloading"; }));
    // completedDuration 2500 over duration 10000 gives 0.250000.
    EXPECT_EQ(status(*task)["media"]["progress"], "0.250000");
    engine.removeTask(task, false);
    ASSERT_TRUE(runUntil([&] { return ended(*task); }));
}

TEST_F(MediaTaskTest, PauseStopsTheWorkerAndUnpauseStartsAnotherRun) {
    std::atomic<int> runs{0};
    auto task = add(session([&](Options&, Control& c) {
        // The first run returns once pausing sets stop, without publishing; only the second run
        // publishes.
        if (++runs == 1) {
            waitForRequest(c);
            return;
        }
        publish(c);
    }));
    ASSERT_TRUE(runUntil([&] { return runs == 1 && task->state == TaskState::active; }));
    engine.pauseTask(task, false);
    ASSERT_TRUE(runUntil([&] { return task->state == TaskState::paused; }));
    // The paused task also has its media record state set to paused, and reports no connections.
    EXPECT_EQ(task->mediaRecord().state, "paused");
    EXPECT_EQ(task->connections(), 0);
    // Unpausing starts a new run of the same body, so runs reaches 2.
    engine.unpauseTask(task);
    ASSERT_TRUE(runUntil([&] { return ended(*task); }));
    EXPECT_EQ(task->state, TaskState::complete);
    EXPECT_EQ(runs, 2);
}

TEST_F(MediaTaskTest, UnpausingAfterProbeRecordsWithoutAnotherPause) {
    std::atomic<int> runs{0};
    auto task = add(session([&](Options& options, Control& c) {
                        ++runs;
                        if (options.getBool("media-pause-after-probe")) {
                            // Returning with awaiting-selection and no failure is what leaves the
                            // task paused after the first run.
                            update(c, [](TaskRecord& r) { r.state = "awaiting-selection"; });
                            return;
                        }
                        publish(c);
                    }),
                    {{"media-pause-after-probe", "true"}});
    ASSERT_TRUE(runUntil([&] { return task->state == TaskState::paused; }));
    EXPECT_EQ(status(*task)["media"]["state"], "awaiting-selection");
    // A track chosen between runs goes into the task's options, which the next run reads.
    task->options->set("media-video", "v1");
    engine.unpauseTask(task);
    ASSERT_TRUE(runUntil([&] { return ended(*task); }));
    EXPECT_EQ(task->state, TaskState::complete);
    EXPECT_EQ(runs, 2);
    // The task clears the probe pause, so the second run records instead of pausing again.
    EXPECT_EQ(task->options->get("media-pause-after-probe"), "false");
}

// Maps each kind of exception a session may throw to the task's ErrorCode and the media errorCode
// word. 401 and 403 share a word but not a code, 429 and 503 share ServerOverloaded, and a plain
// runtime_error counts as a network problem unless the record is finalizing.
TEST_F(MediaTaskTest, FailuresEndWithTheirExitCodeAndStatusWord) {
    struct Case {
        const char* name;
        std::function<void()> raise;
        ErrorCode code;
        const char* word;
        bool finalising = false;
    };
    const Case cases[] = {
        {"invalid input plan", [] { throw Failure(invalidInput, "Invalid media input plan"); },
         ErrorCode::BadInput, "unsupported_source"},
        {"unavailable track", [] { throw Failure(selection, "No such track"); }, ErrorCode::BadInput,
         "unsupported_selection"},
        {"protected content", [] { throw Failure(unsupportedProtection, "Encrypted"); }, ErrorCode::Failed,
         "protected_media"},
        {"HTTP 401", [] { throw HttpError(401, 22, 0); }, ErrorCode::AuthorizationFailed,
         "authentication_required"},
        {"HTTP 403", [] { throw HttpError(403, 22, 0); }, ErrorCode::BadHttpResponse,
         "authentication_required"},
        {"HTTP 404", [] { throw HttpError(404, 22, 0); }, ErrorCode::NotFound, "not_found"},
        {"HTTP 410", [] { throw HttpError(410, 22, 0); }, ErrorCode::NotFound, "not_found"},
        {"HTTP 429", [] { throw HttpError(429, 22, 0); }, ErrorCode::ServerOverloaded, "probe_failed"},
        {"HTTP 503", [] { throw HttpError(503, 22, 0); }, ErrorCode::ServerOverloaded, "probe_failed"},
        {"HTTP 500", [] { throw HttpError(500, 22, 0); }, ErrorCode::NetworkProblem, "probe_failed"},
        {"unresolved host", [] { throw HttpError(0, 6, 0); }, ErrorCode::NameResolutionFailed,
         "probe_failed"},
        {"stalled transfer", [] { throw HttpError(0, 28, 0); }, ErrorCode::Timeout, "probe_failed"},
        {"refused connection", [] { throw HttpError(0, 7, 0); }, ErrorCode::NetworkProblem, "probe_failed"},
        {"HTML segment", [] { throw Failure(badResponse, "not media"); }, ErrorCode::BadHttpResponse,
         "probe_failed"},
        {"no FFmpeg", [] { throw Failure(noLibraries, "Cannot load libavformat"); }, ErrorCode::Failed,
         "probe_failed"},
        {"full disk", [] { throw std::system_error(ENOSPC, std::generic_category(), "write"); },
         ErrorCode::DiskFull, "disk_full"},
        {"file error",
         [] { throw fs::filesystem_error("open", "/x", std::make_error_code(std::errc::permission_denied)); },
         ErrorCode::FileIoError, "file_error"},
        {"store error", [] { throw Error(ErrorCode::FileIoError, "database is locked"); },
         ErrorCode::FileIoError, "file_error"},
        {"plain exception", [] { throw std::runtime_error("boom"); }, ErrorCode::NetworkProblem,
         "probe_failed"},
        {"remux failure",
         [] { throw std::runtime_error("A selected audio or video track contained no samples"); },
         ErrorCode::Failed, "output_failed", true},
        {"publication failure",
         [] { throw std::system_error(EXDEV, std::generic_category(), "Cannot publish media output"); },
         ErrorCode::Failed, "output_failed", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = add(session([&](Options&, Control& control) {
                            // Setting finalizing before the throw is what turns the same kinds of
                            // exceptions into output_failed with ErrorCode::Failed.
                            if (c.finalising) update(control, [](TaskRecord& r) { r.state = "finalizing"; });
                            c.raise();
                        }),
                        {{"out", std::string(c.name) + ".mp4"}});
        ASSERT_TRUE(runUntil([&] { return ended(*task); }));
        EXPECT_EQ(task->state, TaskState::error);
        EXPECT_EQ(task->errorCode, c.code);
        // Checked after each case, so the engine's exit code follows the most recent failure.
        EXPECT_EQ(engine.exitCode(), toInt(c.code));
        Json media = status(*task)["media"];
        EXPECT_EQ(media["state"], "error");
        EXPECT_EQ(media["errorCode"], c.word);
        // The media error text is the task's own error message.
        EXPECT_EQ(media["error"], task->errorMessage);
    }
}

TEST_F(MediaTaskTest, StartRefusals) {
    fs::create_directories(dir / "out");
    // A file already at the output path; with auto-file-renaming off the last case must be refused
    // with FileExists.
    test::writeFile(dir / "out" / "taken.mp4", "x");
    struct Case {
        const char* name;
        OptionPairs options;
        ErrorCode code;
        std::string message;
    };
    const Case cases[] = {
        {"dry run",
         {{"dry-run", "true"}},
         ErrorCode::BadInput,
         "Use media-pause-after-probe to inspect media"},
        {"checksum",
         {{"checksum", "sha-256=" + std::string(64, 'a')}},
         ErrorCode::BadInput,
         "A source checksum cannot validate a remuxed presentation; use media=file to download the source "
         "unchanged"},
        {"parent step in out",
         {{"out", "../escape.mp4"}},
         ErrorCode::BadInput,
         "The output name ../escape.mp4 leaves its directory"},
        {"existing output",
         {{"out", "taken.mp4"}, {"auto-file-renaming", "false"}},
         ErrorCode::FileExists,
         pathText(dir / "out" / "taken.mp4") + " already exists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> ran{false};
        // The session only records that it ran: every case here must be refused before the body is
        // called.
        auto task = add(session([&](Options&, Control&) { ran = true; }), c.options);
        ASSERT_TRUE(runUntil([&] { return ended(*task); }));
        EXPECT_EQ(task->errorCode, c.code);
        EXPECT_EQ(task->errorMessage, c.message);
        EXPECT_EQ(status(*task)["media"]["state"], "error");
        EXPECT_FALSE(ran);
    }
    // The parent-step name is refused before anything is written outside the output directory.
    EXPECT_FALSE(fs::exists(dir / "escape.mp4"));
}

TEST_F(MediaTaskTest, AutoRenamingKeepsTheDirectoriesOfOut) {
    struct Case {
        const char* name;
        std::string out;
        fs::path expected;
    };
    const fs::path elsewhere = dir / "elsewhere";
    // season 1/show.ts keeps its directory but takes the default mp4 extension; an absolute out
    // keeps its own directory; an empty out falls back to the stem from the URL.
    const Case cases[] = {
        {"relative with a directory", "season 1/show.ts", dir / "out" / "season 1" / "show.1.mp4"},
        {"absolute", pathText(elsewhere / "show.mp4"), elsewhere / "show.1.mp4"},
        {"name only", "", dir / "out" / "show.1.mp4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Putting show.mp4 where the output would go forces renaming to show.1.mp4 in the same
        // directory.
        const fs::path first = c.expected.parent_path() / "show.mp4";
        fs::create_directories(first.parent_path());
        test::writeFile(first, "x");
        std::atomic<bool> ran{false};
        auto task = add(session([&](Options&, Control& control) {
                            ran = true;
                            publish(control);
                        }),
                        {{"out", c.out}});
        ASSERT_TRUE(runUntil([&] { return ended(*task); }));
        EXPECT_TRUE(ran);
        EXPECT_EQ(task->outputPath(), pathText(c.expected));
        // The next start computes the same path from "out".
        EXPECT_EQ(pathText(longPath(joinPath(task->options->get("dir"), task->outputName()))),
                  pathText(c.expected));
        // Removed so that the next case starts with only its own blocking file.
        fs::remove(first);
    }
}

// As an HTTP download does, a recording renames away from an output another
// download holds, and is refused only when renaming is off.
TEST_F(MediaTaskTest, AnOutputPathInUseByAQueuedOrPausedTaskIsRenamedAwayFrom) {
    // A paused task holds same.mp4 without running, so no output file exists yet.
    auto paused =
        add(session([](Options&, Control& c) { publish(c); }), {{"out", "same.mp4"}, {"pause", "true"}});
    ASSERT_EQ(paused->state, TaskState::paused);
    // same.mkv takes the default mp4 format and so asks for same.mp4, which the paused task holds,
    // and it is renamed to same.1.mp4.
    auto second = add(session([](Options&, Control& c) { publish(c); }), {{"out", "same.mkv"}});
    ASSERT_TRUE(runUntil([&] { return ended(*second); }));
    EXPECT_EQ(second->state, TaskState::complete) << second->errorMessage;
    EXPECT_EQ(second->outputPath(), pathText(dir / "out" / "same.1.mp4"));

    // With renaming off the same clash is refused with DuplicateDownload and does not wait.
    auto refused = add(session([](Options&, Control& c) { publish(c); }),
                       {{"out", "same.mp4"}, {"auto-file-renaming", "false"}});
    ASSERT_TRUE(runUntil([&] { return ended(*refused); }));
    EXPECT_EQ(refused->errorCode, ErrorCode::DuplicateDownload);
    EXPECT_EQ(refused->errorMessage, "Another task is writing " + pathText(dir / "out" / "same.mp4"));
}

TEST_F(MediaTaskTest, OutputNames) {
    struct Case {
        const char* name;
        OptionPairs options;
        std::string url;
        std::string expected;
    };
    // Cases: out keeps its stem and takes the format's extension; a title hint keeps its dots; a
    // URI's last path name loses its query; a URI with no name gives media; format vtt gives .vtt.
    const Case cases[] = {
        {"out keeps its stem", {{"out", "show.ts"}, {"media-format", "mkv"}}, "http://h/a.m3u8", "show.mkv"},
        {"title keeps its dots",
         {{"filename-hint", "Episode 1.5"}, {"filename-hint-source", "title"}},
         "http://h/a.m3u8",
         "Episode 1.5.mp4"},
        {"from the URI", {}, "http://h/live/index.mpd?x=1", "index.mp4"},
        {"nothing to name it by", {}, "http://h/", "media.mp4"},
        {"subtitles", {{"media-format", "vtt"}}, "http://h/subs.m3u8", "subs.vtt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = std::make_shared<Options>(global);
        options->addAll(c.options);
        // The task is built without being added to the engine: outputName comes from the options
        // and the URL alone.
        MediaTask task(engine, newGid(), options, c.url, session([](Options&, Control&) {}));
        EXPECT_EQ(task.outputName(), c.expected);
    }
}

TEST(MediaUri, ByTheMediaOption) {
    struct Case {
        const char* uri;
        const char* media;
        bool expected;
    };
    // Under auto the path extension decides, in any case and ignoring the query, so play?x.m3u8 is
    // not media; hls or collection forces media and file refuses it.
    const Case cases[] = {
        {"https://h/Index.M3U8?token=1", "auto", true},
        {"https://h/a/manifest.mpd", "auto", true},
        {"https://h/video.mp4", "auto", false},
        {"https://h/play?x.m3u8", "auto", false},
        {"https://h/video.mp4", "hls", true},
        {"https://h/x", "collection", true},
        {"https://h/a.m3u8", "file", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.uri) + " " + c.media);
        Options options;
        options.set("media", c.media);
        EXPECT_EQ(isMediaUri(c.uri, options), c.expected);
    }
    // Content types match in any case, with surrounding spaces and parameters after ; ignored.
    for (const char* type : {"application/vnd.apple.mpegurl", "Application/X-MpegURL; charset=utf-8",
                             " audio/mpegurl ", "audio/x-mpegurl", "application/dash+xml;profiles=x"})
        EXPECT_TRUE(isManifestContentType(type)) << type;
    // A transport stream, plain XML, text or an empty type is no manifest.
    for (const char* type : {"video/mp2t", "application/xml", "text/plain", ""})
        EXPECT_FALSE(isManifestContentType(type)) << type;
}

TEST_F(MediaTaskTest, TheFactoryMakesOneMediaTaskPerPresentation) {
    auto tasks = createTasks(engine, {"https://h/tv/show.m3u8"}, std::make_shared<Options>(global));
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_NE(dynamic_cast<MediaTask*>(tasks.front().get()), nullptr);
    auto dash = std::make_shared<Options>(global);
    dash->set("media", "dash");
    // With media set to dash, a URI with no manifest extension still makes a MediaTask.
    tasks = createTasks(engine, {"http://h/manifest"}, dash);
    ASSERT_NE(dynamic_cast<MediaTask*>(tasks.front().get()), nullptr);
    // An sftp mirror is a file whatever its name.
    tasks = createTasks(engine, {"sftp://h/show.m3u8"}, std::make_shared<Options>(global));
    EXPECT_EQ(dynamic_cast<MediaTask*>(tasks.front().get()), nullptr);
    // Two URIs for one media presentation are refused with an Error from createTasks, not with a
    // failed task.
    try {
        createTasks(engine, {"https://a/show.m3u8", "https://b/show.m3u8"},
                    std::make_shared<Options>(global));
        FAIL() << "two sources were taken";
    } catch (const Error& e) {
        EXPECT_EQ(e.code, ErrorCode::BadInput);
        EXPECT_STREQ(e.what(), "A media presentation has one source URI");
    }
}

// ---- RPC methods ----

class MediaMethodsTest : public MediaTaskTest {
protected:
    // The base class members, including engine, are built before this body registers the methods
    // on the dispatcher.
    MediaMethodsTest() { rpc::registerMethods(dispatcher, engine); }

    Json call(const std::string& method, Json params) {
        // Each call is a complete JSON-RPC 2.0 request with id 1, handled at once, with no
        // transport in between.
        return dispatcher.handle(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}});
    }
    std::string error(const std::string& method, Json params) {
        Json response = call(method, std::move(params));
        // A response without an error comes back as text holding the whole response, so the failed
        // comparison shows what came back instead.
        if (!response.contains("error")) return "no error: " + response.dump();
        return response["error"]["message"];
    }
    // GIDs are sent as the text formatGid gives, the same form the responses use.
    static std::string text(const std::shared_ptr<Task>& task) { return formatGid(task->gid); }

    rpc::Dispatcher dispatcher{*global};
};

TEST_F(MediaMethodsTest, Refusals) {
    std::atomic<bool> running{false};
    auto onDemand = add(session([&](Options&, Control& c) {
        running = true;
        waitForRequest(c);
    }));
    // This body writes no progress of its own, so the live recording has nothing committed, which
    // finishMedia refuses with a message of its own.
    auto liveEmpty = add(
        [](std::shared_ptr<Options>, const std::string&, const std::string&, const std::string&,
           const std::shared_ptr<Control>& c) {
            update(*c, [](TaskRecord& r) {
                r.state = "recording";
                r.live = true;
            });
            waitForRequest(*c);
        },
        {{"out", "live.mp4"}});
    auto failed =
        add(session([](Options&, Control&) { throw Failure(transfer, "cut"); }), {{"out", "f.mp4"}});
    auto other = add(session([](Options&, Control& c) { publish(c); }), {{"out", "o.mp4"}});
    // Four tasks in four situations: on demand and running, live with nothing recorded, failed,
    // and complete.
    ASSERT_TRUE(runUntil([&] {
        return running && status(*liveEmpty)["media"]["state"] == "recording" && ended(*failed) &&
               ended(*other);
    }));
    struct Case {
        const char* name;
        const char* method;
        Json params;
        std::string message;
    };
    const Case cases[] = {
        {"finish on demand",
         "quarn.finishMedia",
         {text(onDemand)},
         "The task is not an active live recording"},
        {"finish with nothing recorded",
         "quarn.finishMedia",
         {text(liveEmpty)},
         "Nothing has been recorded yet"},
        {"finish a completed task",
         "quarn.finishMedia",
         {text(other)},
         "The task is not an active live recording"},
        {"unknown GID", "quarn.finishMedia", {"0123456789abcdef"}, "GID 0123456789abcdef is not found"},
        {"retry a running task",
         "quarn.retryMedia",
         {text(onDemand)},
         "Only failed media tasks can be retried"},
        {"retry a completed task",
         "quarn.retryMedia",
         {text(other)},
         "Only failed media tasks can be retried"},
        {"unknown option",
         "quarn.retryMedia",
         {text(failed), {{"media-audio", "none"}, {"no-such", "1"}}},
         "Unknown option no-such"},
        {"bad option value",
         "quarn.retryMedia",
         {text(failed), {{"media-audio", "none"}, {"media-format", "avi"}}},
         "Invalid value for --media-format: 'avi' (expected mp4|mkv|vtt)"},
        {"options not an object", "quarn.retryMedia", {text(failed), "x"}, "options must be an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error(c.method, c.params), c.message);
    }
    // A refused retry changed nothing.
    EXPECT_EQ(failed->options->get("media-audio"), "best");
    // The refused retries left the failed task in its error state and its audio option at best.
    EXPECT_EQ(failed->state, TaskState::error);
    // Both running sessions are blocked in waitForRequest; removal wakes them so that the loop can
    // see them end.
    engine.removeTask(onDemand, true);
    engine.removeTask(liveEmpty, true);
    ASSERT_TRUE(runUntil([&] { return ended(*onDemand) && ended(*liveEmpty); }));
}

TEST_F(MediaMethodsTest, NotAMediaDownload) {
    auto options = std::make_shared<Options>(global);
    options->set("pause", "true");
    // A plain file URI gives a task that is not a MediaTask; it is paused so it never fetches.
    auto tasks = createTasks(engine, {"http://127.0.0.1:9/file.bin"}, options);
    engine.addTask(tasks.front());
    const std::string gid = text(tasks.front());
    for (const char* method : {"quarn.finishMedia", "quarn.retryMedia"})
        EXPECT_EQ(error(method, {gid}), "GID " + gid + " is not a media download") << method;
}

TEST_F(MediaMethodsTest, RetryAppliesTaskOptionsAndRequeues) {
    std::atomic<int> runs{0};
    std::string audioSeen;
    auto task = add(session([&](Options& options, Control& c) {
        // The first run fails with a selection error, BadInput, the kind of failure a retry with
        // other options may fix.
        if (++runs == 1) throw Failure(selection, "No audio track matches");
        audioSeen = options.get("media-audio");
        publish(c);
    }));
    ASSERT_TRUE(runUntil([&] { return ended(*task); }));
    EXPECT_EQ(task->errorCode, ErrorCode::BadInput);
    Json response =
        call("quarn.retryMedia", {text(task), {{"media-audio", "none"}, {"rpc-listen-port", "7000"}}});
    EXPECT_EQ(response["result"], text(task));
    EXPECT_EQ(task->options->get("media-audio"), "none");
    // rpc-listen-port is accepted by the call but not kept in the task's options.
    EXPECT_FALSE(task->options->values().contains("rpc-listen-port"));
    ASSERT_TRUE(runUntil([&] { return task->state == TaskState::complete; }));
    // The retry's options were applied before the second run read media-audio.
    EXPECT_EQ(audioSeen, "none");
}

TEST_F(MediaMethodsTest, FinishEndsARunningPausedOrFailedLiveRecording) {
    // Each run records until asked; a finish is honoured by publishing.
    std::atomic<int> runs{0};
    // The body is shared by the first two tasks, so runs counts across them: 1 after the first
    // starts, 2 after the second.
    auto body = session(
        [&](Options&, Control& c) {
            ++runs;
            waitForRequest(c);
            // After a pause stop is set and finish is not, so the run ends without publishing;
            // only finishMedia leads to a run that publishes.
            if (c.finish) publish(c);
        },
        true);
    auto running = add(body, {{"out", "a.mp4"}});
    ASSERT_TRUE(runUntil([&] { return runs == 1 && status(*running)["media"]["state"] == "recording"; }));
    EXPECT_EQ(call("quarn.finishMedia", {text(running)})["result"], text(running));
    ASSERT_TRUE(runUntil([&] { return ended(*running); }));
    EXPECT_EQ(running->state, TaskState::complete);

    auto paused = add(body, {{"out", "b.mp4"}});
    ASSERT_TRUE(runUntil([&] { return runs == 2 && status(*paused)["media"]["state"] == "recording"; }));
    engine.pauseTask(paused, false);
    ASSERT_TRUE(runUntil([&] { return paused->state == TaskState::paused; }));
    // Finishing a paused live task brings it to complete.
    EXPECT_EQ(call("quarn.finishMedia", {text(paused)})["result"], text(paused));
    ASSERT_TRUE(runUntil([&] { return ended(*paused); }));
    EXPECT_EQ(paused->state, TaskState::complete);

    // A live recording that failed (it left the server's window) keeps what it
    // committed: finishing it finalises that.
    std::atomic<int> failedRuns{0};
    auto failed = add(session(
                          [&](Options&, Control& c) {
                              if (++failedRuns == 1)
                                  throw std::runtime_error("Live media left the server's retention window");
                              // The second run checks finish at once without waiting, so
                              // finishMedia must set finish before that run starts.
                              if (c.finish) publish(c);
                          },
                          true),
                      {{"out", "c.mp4"}});
    ASSERT_TRUE(runUntil([&] { return ended(*failed); }));
    ASSERT_EQ(failed->state, TaskState::error);
    EXPECT_EQ(call("quarn.finishMedia", {text(failed)})["result"], text(failed));
    ASSERT_TRUE(runUntil([&] { return failed->state == TaskState::complete; }));
    // Exactly one more run followed the finish.
    EXPECT_EQ(failedRuns, 2);
}

TEST_F(MediaMethodsTest, FinishRightAfterTheFirstCommitIsTaken) {
    // A caller that saw the first commit in the store asks at once, before
    // the task has polled its worker.
    std::atomic<bool> committed{false};
    auto task = add(session(
                        [&](Options&, Control& c) {
                            // committed is set before the wait, so the finish may arrive before
                            // the session blocks; the wait predicate then returns at once.
                            committed = true;
                            waitForRequest(c);
                            if (c.finish) publish(c);
                        },
                        true),
                    {{"out", "a.mp4"}});
    ASSERT_TRUE(runUntil([&] { return committed.load(); }));
    EXPECT_EQ(call("quarn.finishMedia", {text(task)})["result"], text(task));
    ASSERT_TRUE(runUntil([&] { return ended(*task); }));
    EXPECT_EQ(task->state, TaskState::complete);
}

}  // namespace
}  // namespace quarn::media
