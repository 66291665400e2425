/*
 * Drives HttpTask downloads through a real Engine whose loop runs on the test's own thread,
 * against real nginx and sshd servers and a scripted FaultServer that misbehaves on purpose.
 * DownloadTest sets the global options; add layers a task's own options over them and registers
 * the task; finish runs the loop until the task completes or fails. Subclasses add an nginx with
 * its request log or change its config. Tests judge by the file written, the servers' logs of
 * ranges, bytes and connections, the task's error code and message, and the resume rows left in
 * the engine's state store.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "core/Engine.h"
#include "core/Options.h"
#include "core/Text.h"
#include "http/HttpTask.h"
#include "http/StateStore.h"
#include "support/FaultServer.h"
#include "support/LogCapture.h"
#include "support/Nginx.h"
#include "support/RandomBytes.h"
#include "support/RunLoop.h"
#include "support/Sshd.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace quarn::http {
namespace {

using test::FaultRequest;
using test::FaultServer;
using test::Nginx;
using test::NginxConfig;
using test::randomBytes;
using test::readFile;
using test::Sshd;
using test::TempDir;
using test::writeFile;

// Packs data as a gzip stream: windowBits 31 is 15 plus 16, which asks zlib for the gzip wrapper
// instead of the zlib one. The buffer is sized by deflateBound so that one Z_FINISH call produces
// everything, then trimmed to total_out.
std::string gzip(const std::string& data) {
    z_stream stream{};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string packed(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(packed.data());
    stream.avail_out = static_cast<uInt>(packed.size());
    deflate(&stream, Z_FINISH);
    packed.resize(stream.total_out);
    deflateEnd(&stream);
    return packed;
}

// Casts to unsigned char first, since std::toupper is only defined for values an unsigned char can
// hold.
std::string toUpper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Downloads through a real Engine run on the test's thread.
class DownloadTest : public ::testing::Test {
protected:
    // A one-second retry wait keeps retried failures quick.
    DownloadTest() {
        global->set("dir", (dir / "out").string());
        global->set("state-dir", (dir / "state").string());
        global->set("enable-rpc", "true");  // the engine keeps running between downloads
        global->set("retry-wait", "1");
    }

    // The task's Options fall back to the fixture's global ones for any key the pairs do not set,
    // and each task gets a fresh gid from newGid.
    std::shared_ptr<HttpTask> add(std::vector<std::string> uris, const OptionPairs& pairs = {}) {
        auto options = std::make_shared<Options>(global);
        options->addAll(pairs);
        auto task = std::make_shared<HttpTask>(engine, newGid(), options, std::move(uris));
        engine.addTask(task);
        return task;
    }

    // Runs the loop until the task has ended; true when it completed.
    bool finish(const std::shared_ptr<HttpTask>& task) {
        // EXPECT rather than ASSERT, so a timeout is reported and the state is still returned.
        EXPECT_TRUE(test::runLoopUntil(engine.io(), [&] {
            return task->state == TaskState::complete || task->state == TaskState::error;
        }));
        return task->state == TaskState::complete;
    }

    std::filesystem::path out(const std::string& name) const { return dir / "out" / name; }

    TempDir dir;
    // Declared before engine, which is built from it: members are constructed in declaration
    // order.
    std::shared_ptr<Options> global = std::make_shared<Options>();
    Engine engine{global};
};

// Against a real nginx.
class HttpTaskTest : public DownloadTest {
protected:
    explicit HttpTaskTest(NginxConfig config = {}) : nginx(std::move(config)) {}

    // nginx logs "-" for a request without a Range header, so only the ranged requests for the
    // path are counted.
    int rangedRequests(const std::string& path) const {
        int count = 0;
        for (const auto& r : nginx.requests()) count += r.uri == path && r.range != "-";
        return count;
    }

    // Sums what nginx logged as sent for every request of the path.
    std::int64_t bytesServed(const std::string& path) const {
        std::int64_t sum = 0;
        for (const auto& r : nginx.requests()) sum += r.uri == path ? r.bytesSent : 0;
        return sum;
    }

    Nginx nginx;
};

// Zero, five and 300000 bytes: each is written whole, its completed length equals its size, and no
// resume row outlives it.
TEST_F(HttpTaskTest, DownloadsSmallAndEmptyFiles) {
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {{"empty.bin", ""}, {"small.bin", "hello"}, {"medium.bin", randomBytes(300000)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nginx.addFile(c.name, c.content);
        auto task = add({nginx.url(std::string("/") + c.name)});
        ASSERT_TRUE(finish(task)) << task->errorMessage;
        EXPECT_EQ(readFile(out(c.name)), c.content);
        EXPECT_EQ(task->completedLength(), static_cast<std::int64_t>(c.content.size()));
        EXPECT_FALSE(engine.stateStore().loadResume(task->gid)) << "a finished download keeps no resume row";
    }
}

class ThrottledDownloadTest : public HttpTaskTest {
protected:
    // 256k per connection paces the transfer, so downloads last long enough to be split, paused or
    // watched.
    ThrottledDownloadTest() : HttpTaskTest(NginxConfig{.limitRate = "256k"}) {}
};

TEST_F(ThrottledDownloadTest, SplitsAcrossConnectionsAndAssemblesTheFile) {
    // 3 MiB plus 12345 bytes, with a 1 MiB minimum piece and four connections, which the test
    // expects to take at least three ranged requests.
    const std::string content = randomBytes(3 * 1024 * 1024 + 12345);
    nginx.addFile("big.bin", content);
    auto task = add({nginx.url("/big.bin")},
                    {{"split", "4"}, {"max-connection-per-server", "4"}, {"min-split-size", "1M"}});
    ASSERT_TRUE(finish(task)) << task->errorMessage;
    // EXPECT_TRUE on == keeps gtest from printing megabytes of both sides when they differ.
    EXPECT_TRUE(readFile(out("big.bin")) == content);
    EXPECT_GE(rangedRequests("/big.bin"), 3);
    // Ranges were split, not each fetched from the start (racing may repeat a tail).
    EXPECT_LT(bytesServed("/big.bin"), static_cast<std::int64_t>(content.size()) * 2);
}

// Every request is a closed range that the server sends in full: no split cuts
// a request whose bytes are already on their way, no byte is asked for twice,
// no piece is shorter than "min-split-size" but the file's last, and finished
// connections are kept alive for the next piece instead of new ones opened.
TEST_F(HttpTaskTest, ClosedRangesFetchEveryByteOnceOverKeptAliveConnections) {
    constexpr std::int64_t MiB = 1024 * 1024;
    struct Case {
        const char* name;
        int split;
        std::int64_t minSplit;
        std::int64_t size;
    };
    const Case cases[] = {
        {"four connections, 1 MiB pieces", 4, MiB, 12 * MiB + 777},
        {"eight connections, 2 MiB pieces", 8, 2 * MiB, 40 * MiB + 1},
        {"a file within the first piece", 4, 4 * MiB, 3 * MiB},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new name for each case keeps the nginx log entries of earlier cases out of this one's.
        const std::string name = "once" + std::to_string(index++) + ".bin";
        const std::string content = randomBytes(static_cast<std::size_t>(c.size), index);
        nginx.addFile(name, content);
        auto task = add({nginx.url("/" + name)}, {{"split", std::to_string(c.split)},
                                                  {"max-connection-per-server", std::to_string(c.split)},
                                                  {"min-split-size", std::to_string(c.minSplit)}});
        ASSERT_TRUE(finish(task)) << task->errorMessage;
        ASSERT_TRUE(readFile(out(name)) == content);
        // nginx logs a request once its response has gone out.
        EXPECT_TRUE(test::waitFor([&] { return bytesServed("/" + name) >= c.size; }));

        struct Piece {
            std::int64_t begin, end;
        };
        std::vector<Piece> pieces;
        std::set<std::int64_t> connections;
        std::int64_t sent = 0;
        for (const auto& r : nginx.requests()) {
            if (r.uri != "/" + name) continue;
            long long first = -1, last = -1;
            char tail = 0;
            // The %c after the range must match nothing. sscanf returns 2 only for a closed
            // "bytes=first-last", and 1 for an open "bytes=first-".
            ASSERT_EQ(std::sscanf(r.range.c_str(), "bytes=%lld-%lld%c", &first, &last, &tail), 2)
                << "not a closed range: " << r.range;
            // The last piece may ask past the file's end: a request up to byte 4194303 of the 3
            // MiB file ends at 3145728.
            const std::int64_t end = std::min<std::int64_t>(last + 1, c.size);
            // The comparison treats bytesSent as body bytes: a piece cut off midway sent less than
            // it asked for.
            EXPECT_EQ(r.bytesSent, end - first) << r.range << " was cut short";
            // Only the file's last piece may be smaller than min-split-size.
            if (end < c.size) {
                EXPECT_GE(end - first, c.minSplit) << r.range;
            }
            pieces.push_back({first, end});
            connections.insert(r.connection);
            sent += r.bytesSent;
        }
        // Since every piece was sent in full, a total equal to the size means no byte went out
        // twice.
        EXPECT_EQ(sent, c.size) << "bytes sent more than once";
        // Sorted by start, each piece must begin where the one before it ended, starting from byte
        // 0.
        std::sort(pieces.begin(), pieces.end(), [](auto& a, auto& b) { return a.begin < b.begin; });
        std::int64_t covered = 0;
        for (const auto& p : pieces) {
            EXPECT_EQ(p.begin, covered) << "pieces overlap or leave a hole";
            covered = p.end;
        }
        // The distinct connection ids in the log number at most split: finished connections were
        // reused for new pieces.
        EXPECT_LE(connections.size(), static_cast<std::size_t>(c.split));
    }
}

// "max-connection-per-server" is per mirror: together the mirrors carry up to
// "split" connections.
TEST_F(ThrottledDownloadTest, EveryMirrorCarriesItsOwnConnections) {
    // Four copies of one 48 MiB file. With four connections per mirror, reaching sixteen in all
    // needs every mirror to carry its share.
    const std::string content = randomBytes(48 * 1024 * 1024);
    std::vector<std::string> uris;
    for (const char* name : {"m0.bin", "m1.bin", "m2.bin", "m3.bin"}) {
        nginx.addFile(name, content);
        uris.push_back(nginx.url(std::string("/") + name));
    }
    auto task = add(uris, {{"split", "16"}, {"max-connection-per-server", "4"}, {"min-split-size", "1M"}});
    // The count is sampled on every turn of the loop, and its highest value is kept.
    int most = 0;
    EXPECT_TRUE(test::runLoopUntil(engine.io(),
                                   [&] {
                                       most = std::max(most, task->connections());
                                       return most >= 16 || task->state == TaskState::error ||
                                              task->state == TaskState::complete;
                                   }))
        << most << " connections at most";
    EXPECT_EQ(task->errorMessage, "");
    EXPECT_EQ(most, 16);
    // Pausing ends the test once sixteen were seen, instead of fetching the rest.
    engine.pauseTask(task, true);
    ASSERT_TRUE(test::runLoopUntil(engine.io(), [&] { return task->state == TaskState::paused; }));
}

// Beside a mirror paced at 50 kB/s per connection, the fast one takes over the
// slow one's pieces once it has fetched its own, also when only the slow
// mirror's connections are left running: no piece of the slow mirror is
// waited for in full, and the bytes sent stay near the file's.
TEST_F(DownloadTest, ASlowMirrorDoesNotHoldTheDownloadBack) {
    // 32 MiB from two mirrors, one paced at 50k per connection. Every case checks that no slow
    // request was waited for in full, and that the bytes sent by both mirrors exceed the file's
    // size by at most a tenth.
    const std::int64_t size = 32 * 1024 * 1024;
    const std::string content = randomBytes(static_cast<std::size_t>(size));
    Nginx fast;
    Nginx slow(NginxConfig{.limitRate = "50k"});
    fast.addFile("f.bin", content);
    slow.addFile("f.bin", content);
    struct Case {
        const char* name;
        bool slowFirst;
        OptionPairs options;
    };
    const Case cases[] = {
        {"defaults, the fast mirror first", false, {}},
        {"defaults, the slow mirror first", true, {}},
        {"-x4 -s4", false, {{"split", "4"}, {"max-connection-per-server", "4"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without f.bin, so out("f.bin") is this case's download and not a
        // renamed one.
        std::filesystem::remove_all(dir / "out");
        // The log sizes before the case, so only this case's requests are summed.
        const std::size_t fastBefore = fast.requests().size();
        const std::size_t slowBefore = slow.requests().size();
        std::vector<std::string> uris{fast.url("/f.bin"), slow.url("/f.bin")};
        if (c.slowFirst) std::swap(uris[0], uris[1]);
        // Debug messages hold the " requests " lines that tell how often the slow mirror was
        // asked.
        test::LogCapture log(log::Level::Debug);
        auto task = add(uris, c.options);
        ASSERT_TRUE(test::runLoopUntil(
            engine.io(),
            [&] { return task->state == TaskState::complete || task->state == TaskState::error; },
            std::chrono::minutes(3)))
            << "still at " << task->completedLength() << " of " << task->totalLength();
        ASSERT_EQ(task->errorMessage, "");
        EXPECT_TRUE(readFile(out("f.bin")) == content);

        // nginx logs a request once its connection is gone.
        std::size_t asked = 0;
        for (const auto& message : log.messages()) {
            asked += message.find(" requests ") != std::string::npos &&
                     message.find(slow.url("/f.bin")) != std::string::npos;
        }
        // nginx logs a request only when its connection ends, so the test waits until the log
        // holds as many slow requests as were asked.
        EXPECT_TRUE(test::runLoopUntil(
            engine.io(), [&] { return slow.requests().size() - slowBefore >= asked; },
            std::chrono::minutes(1)));
        std::int64_t slowSent = 0, fastSent = 0;
        const auto slowRequests = slow.requests();
        for (auto r = slowRequests.begin() + static_cast<std::ptrdiff_t>(slowBefore); r != slowRequests.end();
             ++r) {
            slowSent += r->bytesSent;
            long long first = 0, last = -1;
            ASSERT_EQ(std::sscanf(r->range.c_str(), "bytes=%lld-%lld", &first, &last), 2) << r->range;
            // Each slow request sent fewer bytes than its range held: the fast mirror took the
            // piece over before it finished.
            EXPECT_LT(r->bytesSent, last - first + 1)
                << "the slow mirror's " << r->range << " was waited for";
        }
        const auto fastRequests = fast.requests();
        for (auto r = fastRequests.begin() + static_cast<std::ptrdiff_t>(fastBefore); r != fastRequests.end();
             ++r)
            fastSent += r->bytesSent;
        EXPECT_GT(asked, 0u) << "the slow mirror was never asked";
        // Together the mirrors must cover the file, and for 32 MiB send at most 3355443 bytes (a
        // tenth) beyond it.
        EXPECT_GE(fastSent, size - slowSent);
        EXPECT_LE(fastSent + slowSent, size + size / 10) << "fast " << fastSent << ", slow " << slowSent;
    }
}

class DownloadNamingTest : public HttpTaskTest {
protected:
    // /get/cd adds a Content-Disposition naming "../report 1.txt". The other locations serve the
    // same payload under chosen content types, one with a parameter after the type.
    DownloadNamingTest()
        : HttpTaskTest(NginxConfig{.locations = R"(
            location = /get/cd {
                add_header Content-Disposition 'attachment; filename="../report 1.txt"';
                try_files /payload =404;
            }
            location = /get/download { default_type "application/pdf; charset=binary"; try_files /payload =404; }
            location = /get/ { default_type text/html; try_files /payload =404; }
            location = /get/noext { default_type application/x-unknown; try_files /payload =404; }
        )"}) {
        nginx.addFile("payload", "data");
    }
};

// The expected names show the order of precedence. out beats everything, and a hint marked as
// coming from the browser beats Content-Disposition, which beats a plain hint. Without those, the
// URL's last segment is used, with an extension from a known content type; an empty segment
// becomes index.html.
TEST_F(DownloadNamingTest, NamesTheFileFromTheResponse) {
    struct Case {
        const char* name;
        const char* path;
        OptionPairs options;
        const char* expected;
    };
    const Case cases[] = {
        {"Content-Disposition, path parts cut", "/get/cd", {}, "report 1.txt"},
        {"extension from the type", "/get/download", {}, "download.pdf"},
        {"empty last segment", "/get/", {}, "index.html"},
        {"no known type", "/get/noext", {}, "noext"},
        {"out wins", "/get/cd", {{"out", "chosen.dat"}}, "chosen.dat"},
        {"hint below Content-Disposition", "/get/cd", {{"filename-hint", "hint.bin"}}, "report 1.txt"},
        {"browser hint wins",
         "/get/cd",
         {{"filename-hint", "hint.bin"}, {"filename-hint-source", "browser"}},
         "hint.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = add({nginx.url(c.path)}, c.options);
        ASSERT_TRUE(finish(task)) << task->errorMessage;
        EXPECT_EQ(task->path(), out(c.expected).string());
        EXPECT_EQ(readFile(out(c.expected)), "data");
        // Removed so the next case finds its name free and does not rename.
        std::filesystem::remove(out(c.expected));
    }
}

// The cases cover continue, overwrite, both renaming styles and refusal; each starts from an out
// directory holding only f.bin with the case's bytes.
TEST_F(HttpTaskTest, ExistingFileIsContinuedOverwrittenOrAvoided) {
    const std::string content = randomBytes(200000);
    nginx.addFile("f.bin", content);
    struct Case {
        const char* name;
        OptionPairs options;
        std::string existing;
        ErrorCode code;
        const char* published;  // where the download ends up
    };
    const Case cases[] = {
        {"continue fetches the rest",
         {{"continue", "true"}},
         content.substr(0, 120000),
         ErrorCode::None,
         "f.bin"},
        {"continue refuses a larger file",
         {{"continue", "true"}},
         content + "tail",
         ErrorCode::CannotResume,
         nullptr},
        {"allow-overwrite replaces", {{"allow-overwrite", "true"}}, "old", ErrorCode::None, "f.bin"},
        {"renaming, dot style", {}, "old", ErrorCode::None, "f.1.bin"},
        {"renaming, parentheses",
         {{"auto-file-renaming-style", "parentheses"}},
         "old",
         ErrorCode::None,
         "f (1).bin"},
        {"renaming off", {{"auto-file-renaming", "false"}}, "old", ErrorCode::FileExists, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir / "out");
        std::filesystem::create_directories(dir / "out");
        writeFile(out("f.bin"), c.existing);
        auto task = add({nginx.url("/f.bin")}, c.options);
        finish(task);
        EXPECT_EQ(task->errorCode, c.code) << task->errorMessage;
        if (c.published) {
            EXPECT_TRUE(readFile(out(c.published)) == content);
            // When the download went to a new name, the file that was already there keeps its
            // bytes.
            if (std::string(c.published) != "f.bin" && c.existing != content) {
                EXPECT_EQ(readFile(out("f.bin")), c.existing) << "the other file is left alone";
            }
        } else {
            EXPECT_TRUE(readFile(out("f.bin")) == c.existing)
                << "a file the download did not create is unchanged";
        }
    }
    // "continue" asked the server only for what was missing.
    bool tail = false;
    // Across all cases, one request must have started at 120000, the length of the prefix the
    // continue case left on disk.
    for (const auto& r : nginx.requests()) tail = tail || r.range.starts_with("bytes=120000-");
    EXPECT_TRUE(tail);
}

TEST_F(HttpTaskTest, ChecksumDecidesTheEnd) {
    nginx.addFile("sum.txt", "hello\n");
    // The digest the test expects for the six bytes hello\n; the second case checks that its
    // upper-case form is accepted too.
    const std::string sha256 = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";
    struct Case {
        const char* name;
        std::string checksum;
        ErrorCode code;
        std::string message;
    };
    const Case cases[] = {
        {"matches", "sha-256=" + sha256, ErrorCode::None, ""},
        {"upper-case digest matches", "sha-256=" + toUpper(sha256), ErrorCode::None, ""},
        {"mismatch", "sha-256=" + std::string(64, '0'), ErrorCode::ChecksumMismatch,
         "Checksum mismatch: expected " + std::string(64, '0') + ", got " + sha256 + "; the file stays at " +
             out("sum.txt.part").string()},
    };
    // A checksum that can never match is refused before anything is fetched.
    EXPECT_THROW(add({nginx.url("/sum.txt")}, {{"checksum", "crc32=0000"}}), Error);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir / "out");
        // With a .part suffix, a file that fails its check stays under the .part name.
        auto task = add({nginx.url("/sum.txt")}, {{"checksum", c.checksum}, {"incomplete-suffix", ".part"}});
        finish(task);
        EXPECT_EQ(task->errorCode, c.code);
        EXPECT_EQ(task->errorMessage, c.message);
        // Only a verified file gets its final name.
        EXPECT_EQ(std::filesystem::exists(out("sum.txt")), c.code == ErrorCode::None);
        EXPECT_EQ(std::filesystem::exists(out("sum.txt.part")), c.code != ErrorCode::None);
    }
}

TEST_F(ThrottledDownloadTest, PublishesUnderAFreeNameWhenTheTargetAppeared) {
    const std::string content = randomBytes(400000);
    nginx.addFile("late.bin", content);
    auto task = add({nginx.url("/late.bin")}, {{"incomplete-suffix", ".part"}});
    ASSERT_TRUE(
        test::runLoopUntil(engine.io(), [&] { return std::filesystem::exists(out("late.bin.part")); }));
    EXPECT_FALSE(std::filesystem::exists(out("late.bin")));
    writeFile(out("late.bin"), "someone else's");
    ASSERT_TRUE(finish(task)) << task->errorMessage;
    EXPECT_EQ(readFile(out("late.bin")), "someone else's");
    EXPECT_TRUE(readFile(out("late.1.bin")) == content);
    EXPECT_FALSE(std::filesystem::exists(out("late.bin.part")));
}

// The three tasks are added before the loop runs, so they compete for one name. The second, which
// may not rename, fails with FileExists, and the first and third end at different paths.
TEST_F(HttpTaskTest, TwoDownloadsOfOneNameDoNotShareAFile) {
    nginx.addFile("same.bin", "one");
    auto first = add({nginx.url("/same.bin")});
    auto second = add({nginx.url("/same.bin")}, {{"auto-file-renaming", "false"}});
    auto third = add({nginx.url("/same.bin")});
    finish(first);
    finish(second);
    finish(third);
    EXPECT_EQ(first->errorCode, ErrorCode::None);
    EXPECT_EQ(second->errorCode, ErrorCode::FileExists);
    EXPECT_EQ(third->errorCode, ErrorCode::None);
    EXPECT_NE(first->path(), third->path());
}

// Stopped after more than 300000 bytes, the saved row's ranges must all lie within the file on
// disk and match the content there. After unpausing, only one request in the whole test may start
// at byte 0.
TEST_F(ThrottledDownloadTest, PauseSavesWhatIsOnDiskAndUnpauseGoesOn) {
    const std::string content = randomBytes(2 * 1024 * 1024);
    nginx.addFile("paused.bin", content);
    auto task = add({nginx.url("/paused.bin")}, {{"split", "2"}, {"max-connection-per-server", "2"}});
    ASSERT_TRUE(test::runLoopUntil(engine.io(), [&] { return task->completedLength() > 300000; }));
    engine.pauseTask(task, false);
    ASSERT_TRUE(test::runLoopUntil(engine.io(), [&] { return task->state == TaskState::paused; }));
    // Idle once paused: no connection is left running.
    EXPECT_EQ(task->phase(), HttpTask::Phase::Idle);

    auto row = engine.stateStore().loadResume(task->gid);
    ASSERT_TRUE(row);
    const std::string partial = readFile(out("paused.bin"));
    std::int64_t saved = 0;
    // Each saved range must be backed by matching bytes on disk, so a resume never counts data
    // that was not written.
    for (const auto& [begin, end] : row->completedRanges) {
        saved += end - begin;
        ASSERT_LE(end, static_cast<std::int64_t>(partial.size()));
        EXPECT_TRUE(partial.compare(begin, end - begin, content, begin, end - begin) == 0);
    }
    EXPECT_GT(saved, 0);

    engine.unpauseTask(task);
    ASSERT_TRUE(finish(task)) << task->errorMessage;
    EXPECT_TRUE(readFile(out("paused.bin")) == content);
    int fromTheStart = 0;
    for (const auto& r : nginx.requests()) fromTheStart += r.range.starts_with("bytes=0-");
    EXPECT_EQ(fromTheStart, 1) << "went on after the pause, did not start over";
}

TEST_F(ThrottledDownloadTest, RateLimitedDownloadPausesAndResumesItsConnections) {
    const std::string content = randomBytes(2 * 1024 * 1024 + 100);
    nginx.addFile("limited.bin", content);
    // A 1M limit over four connections: connections held back by the limit must be resumed until
    // the file is whole.
    auto task = add({nginx.url("/limited.bin")}, {{"split", "4"}, {"max-download-limit", "1M"}});
    ASSERT_TRUE(finish(task)) << task->errorMessage;
    EXPECT_TRUE(readFile(out("limited.bin")) == content);
}

TEST_F(HttpTaskTest, RateLimitIsSharedByEveryConnection) {
    // A tick's tokens are less than one held block: without taking turns the
    // connection resumed first takes them all and the others never get going.
    nginx.addFile("shared.bin", randomBytes(4 * 1024 * 1024));
    auto task = add({nginx.url("/shared.bin")}, {{"split", "4"},
                                                 {"max-connection-per-server", "4"},
                                                 {"min-split-size", "1M"},
                                                 {"max-download-limit", "256K"}});
    // 640 KiB in, long enough for each of the four connections to have got a share.
    ASSERT_TRUE(test::runLoopUntil(engine.io(), [&] { return task->completedLength() >= 640 * 1024; }));
    EXPECT_EQ(task->connections(), 4) << "a connection never got a share";
    engine.pauseTask(task, true);
    ASSERT_TRUE(test::runLoopUntil(engine.io(), [&] { return task->state == TaskState::paused; }));
}

// Servers that misbehave on purpose.
class FaultyServerDownloadTest : public DownloadTest {
protected:
    // Retries here follow at once.
    FaultyServerDownloadTest() { global->set("retry-wait", "0"); }

    // The answer with its body cut to half: the connection drops mid-body.
    static std::string cut(const std::string& answer) {
        // Keeps the headers and half the body. For a 300000-byte body the first 150000 bytes go
        // out, which is where the dropped-connection test expects the next range to start.
        const auto body = answer.find("\r\n\r\n") + 4;
        return answer.substr(0, body + (answer.size() - body) / 2);
    }
};

TEST_F(FaultyServerDownloadTest, DroppedConnectionsAreRetriedFromWhereTheyStopped) {
    const std::string content = randomBytes(300000);
    std::atomic<int> answered{0};
    FaultServer server([&](const FaultRequest& r) {
        auto answer = FaultServer::serve(r, content, {"ETag: \"v1\""});
        // The first two answers are cut; the third is whole.
        return answered++ < 2 ? cut(answer) : answer;
    });
    auto task = add({server.url("/drop.bin")});
    ASSERT_TRUE(finish(task)) << task->errorMessage;
    EXPECT_TRUE(readFile(out("drop.bin")) == content);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The second request resumes at the first cut and sends the ETag as If-Range, so a changed
    // file would come back whole.
    EXPECT_TRUE(requests[1].header("range").starts_with("bytes=150000-"));
    EXPECT_EQ(requests[1].header("if-range"), "\"v1\"");
}

// A server that does not tell the length in Content-Range ("bytes 0-99/*"): a
// closed first range answered in full says nothing about where the file ends,
// so the download goes on past it; one answered short ends the file there.
TEST_F(FaultyServerDownloadTest, RangeAnswersWithoutALengthDoNotEndTheFileEarly) {
    // One size larger than a first piece and one smaller.
    for (const std::size_t size : {std::size_t{3 * 1024 * 1024 + 99}, std::size_t{500000}}) {
        SCOPED_TRACE(size);
        const std::string content = randomBytes(size, 11);
        FaultServer server([&](const FaultRequest& r) {
            long long first = 0, last = -1;
            // Without a Range header the whole file comes back with 200. An open range, or one
            // past the end, is clipped to the file's last byte.
            if (std::sscanf(r.header("range").c_str(), "bytes=%lld-%lld", &first, &last) < 1)
                return FaultServer::response(200, {}, content);
            if (last < 0 || last >= static_cast<long long>(size)) last = static_cast<long long>(size) - 1;
            const auto from = static_cast<std::size_t>(first);
            // 206 with "*" in place of the total length.
            return FaultServer::response(
                206, {"Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/*"},
                content.substr(from, static_cast<std::size_t>(last + 1) - from));
        });
        auto task = add({server.url("/nolength.bin")}, {{"split", "4"}, {"min-split-size", "1M"}});
        ASSERT_TRUE(finish(task)) << task->errorMessage;
        EXPECT_TRUE(readFile(out("nolength.bin")) == content);
        // The length is learned from where the answers ran short.
        EXPECT_EQ(task->totalLength(), static_cast<std::int64_t>(size));
        std::filesystem::remove(out("nolength.bin"));
    }
}

TEST_F(FaultyServerDownloadTest, ServerThatIgnoresRangesIsUsedOverOneConnection) {
    const std::string content = randomBytes(2 * 1024 * 1024 + 5000);
    // Ranged answers go only to requests from byte 0. Every other request gets the whole file with
    // 200, even though the header still offers ranges.
    FaultServer server(
        [&](const FaultRequest& r) {
            // Claims range support, answers the first request, then ignores ranges.
            if (r.header("range").starts_with("bytes=0-"))
                return FaultServer::serve(r, content, {"ETag: \"same\""});
            return FaultServer::response(200, {"ETag: \"same\"", "Accept-Ranges: bytes"}, content);
        },
        1024 * 1024);
    auto task = add({server.url("/ignore.bin")}, {{"split", "4"}});
    ASSERT_TRUE(finish(task)) << task->errorMessage;
    EXPECT_TRUE(readFile(out("ignore.bin")) == content);
}

// A server that paces every connection makes each byte cost time: with the
// default options no byte is sent twice, whatever the first-byte delay, and no
// range is cut into pieces smaller than "min-split-size" (a share below twice
// that is never split). The server counts what it was made to send.
TEST_F(FaultyServerDownloadTest, PacedServerSendsEveryByteOnce) {
    constexpr std::int64_t MiB = 1024 * 1024;
    struct Case {
        const char* name;
        std::int64_t size;
        int latencyMs;
    };
    const Case cases[] = {
        {"below two minimum pieces", 3 * MiB / 2, 0},
        {"4.4 MB", 4400000, 0},
        {"4.4 MB, 300 ms before each answer", 4400000, 300},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = randomBytes(static_cast<std::size_t>(c.size), 40 + index);
        FaultServer server(
            [&](const FaultRequest& r) {
                // Delays each answer by the case's latency before any byte goes out.
                std::this_thread::sleep_for(std::chrono::milliseconds(c.latencyMs));
                return FaultServer::serve(r, content, {"ETag: \"paced\""});
            },
            400 * 1024);
        const std::string name = "paced" + std::to_string(index++) + ".bin";
        auto task = add({server.url("/" + name)});
        ASSERT_TRUE(finish(task)) << task->errorMessage;
        ASSERT_TRUE(readFile(out(name)) == content);

        // Up to 1000 bytes per answer are allowed for headers; anything beyond that means some
        // body bytes went out twice.
        const auto requests = server.requests();
        // Headers take a few hundred bytes an answer.
        EXPECT_LE(server.bytesSent(), static_cast<std::size_t>(c.size) + 1000 * requests.size())
            << "bytes sent twice, in " << requests.size() << " requests";
        std::vector<std::pair<std::int64_t, std::int64_t>> asked;
        for (const auto& r : requests) {
            long long first = -1, last = -1;
            // At least the first number must be read; an open range is taken to run to the end.
            ASSERT_GE(std::sscanf(r.header("range").c_str(), "bytes=%lld-%lld", &first, &last), 1)
                << r.header("range");
            const std::int64_t end = last < 0 ? c.size : std::min<std::int64_t>(last + 1, c.size);
            if (end < c.size) {
                EXPECT_GE(end - first, MiB) << r.header("range") << ": a piece below min-split-size";
            }
            asked.emplace_back(first, end);
        }
        std::sort(asked.begin(), asked.end());
        // Sorted ranges must not overlap: each starts at or after the end of the one before it.
        for (std::size_t i = 1; i < asked.size(); ++i)
            EXPECT_GE(asked[i].first, asked[i - 1].second) << "asked twice from " << asked[i].first;
        // 1.5 MiB is less than two 1 MiB pieces, so there may be at most two requests.
        if (c.size < 2 * MiB) {
            EXPECT_LE(requests.size(), 2u) << "a share below two minimum pieces was split";
        }
    }
}

// A new version shows itself by its validator; another length alone is no
// proof of one (an error page in place of the file has another length too).
TEST_F(FaultyServerDownloadTest, ChangedLengthRestartsFromTheBeginning) {
    // The first answer is a cut 100000-byte v1; every later one is the 200000-byte v2, which the
    // download must end with.
    const std::string first = randomBytes(100000, 1), second = randomBytes(200000, 2);
    std::atomic<int> answered{0};
    FaultServer server([&](const FaultRequest& r) {
        const int n = answered++;
        if (n == 0) return cut(FaultServer::serve(r, first, {"ETag: \"v1\""}));
        return FaultServer::serve(r, second, {"ETag: \"v2\""});
    });
    auto task = add({server.url("/grow.bin")});
    ASSERT_TRUE(finish(task)) << task->errorMessage;
    EXPECT_TRUE(readFile(out("grow.bin")) == second);
    EXPECT_EQ(task->totalLength(), 200000);
}

TEST_F(FaultyServerDownloadTest, FileThatKeepsChangingFailsAfterThreeRestarts) {
    std::atomic<int> version{0};
    FaultServer server([&](const FaultRequest& r) {
        // Each request sees a new version with its own ETag and bytes, so no resume can ever
        // match.
        const int n = ++version;
        const std::string etag = "\"v" + std::to_string(n) + "\"";
        // Every version has bytes of its own: another validator alone is no change.
        const std::string content = randomBytes(100000, static_cast<unsigned>(n));
        // A ranged request whose If-Range no longer matches gets the whole file, as HTTP says.
        if (!r.header("if-range").empty()) return FaultServer::response(200, {"ETag: " + etag}, content);
        return cut(FaultServer::serve(r, content, {"ETag: " + etag}));
    });
    auto task = add({server.url("/moving.bin")});
    // After three restarts the download gives up with CannotResume.
    EXPECT_FALSE(finish(task));
    EXPECT_EQ(task->errorCode, ErrorCode::CannotResume);
    EXPECT_TRUE(task->errorMessage.starts_with("The remote file keeps changing (")) << task->errorMessage;
}

TEST_F(FaultyServerDownloadTest, StatusAnswersDecideRetriesAndFailures) {
    const std::string content = "payload";
    std::atomic<int> overloaded{0};
    FaultServer server([&](const FaultRequest& r) {
        if (r.path == "/missing") return FaultServer::response(404, {}, "no");
        if (r.path == "/private") return FaultServer::response(401, {}, "no");
        // Only the first /busy request is turned away, with a one-second Retry-After.
        if (r.path == "/busy" && overloaded++ == 0)
            return FaultServer::response(503, {"Retry-After: 1"}, "later");
        return FaultServer::serve(r, content);
    });
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        OptionPairs options;
        ErrorCode code;
        std::string message;
        int requests;
    };
    const Case cases[] = {
        {"404 fails at once",
         {"/missing"},
         {{"max-file-not-found", "0"}},
         ErrorCode::NotFound,
         "HTTP 404",
         1},
        {"404 mirror dropped for the next", {"/missing", "/file"}, {}, ErrorCode::None, "", 2},
        {"401 is final",
         {"/private"},
         {},
         ErrorCode::AuthorizationFailed,
         "HTTP 401: authorization failed",
         1},
        {"503 waits as told", {"/busy"}, {}, ErrorCode::None, "", 2},
    };
    // One server serves every case, so each case's request count is the growth since the case
    // before.
    std::size_t before = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> uris;
        for (const auto& path : c.paths) uris.push_back(server.url(path));
        auto task = add(uris, c.options);
        std::filesystem::remove_all(dir / "out");
        finish(task);
        EXPECT_EQ(task->errorCode, c.code);
        EXPECT_EQ(task->errorMessage, c.message);
        const auto requests = server.requests().size();
        EXPECT_EQ(requests - before, static_cast<std::size_t>(c.requests));
        before = requests;
    }
}

// Retry-After comes as seconds or as an HTTP date: an overloaded server is
// asked again only once the time it named has passed, counted in its own clock.
TEST_F(FaultyServerDownloadTest, RetryAfterIsWaitedInBothForms) {
    const std::string content = randomBytes(50000);
    // Formats a time as an HTTP date in UTC.
    auto httpDate = [](std::time_t at) {
        std::tm utc{};
        gmtime_r(&at, &utc);
        char text[64];
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
        return std::string(text);
    };
    // The server's clock runs an hour behind ours: only its own Date tells
    // how far off its date lies.
    const std::time_t lag = 3600;
    const struct Case {
        const char* name;
        std::function<std::vector<std::string>(std::time_t)> headers;
    } cases[] = {
        {"seconds", [](std::time_t) { return std::vector<std::string>{"Retry-After: 3"}; }},
        {"HTTP date",
         [&](std::time_t serverNow) {
             return std::vector<std::string>{"Date: " + httpDate(serverNow),
                                             "Retry-After: " + httpDate(serverNow + 3)};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        std::vector<std::chrono::steady_clock::time_point> asked;
        FaultServer server([&](const FaultRequest& r) {
            std::lock_guard lock(mutex);
            asked.push_back(std::chrono::steady_clock::now());
            // Only the first request is turned away, with headers built from a clock an hour
            // behind. In the date form both Date and Retry-After lag, and only their difference of
            // 3 s tells how long to wait.
            if (asked.size() == 1) return FaultServer::response(503, c.headers(std::time(nullptr) - lag), "later");
            return FaultServer::serve(r, content);
        });
        std::filesystem::remove_all(dir / "out");
        auto task = add({server.url("/busy.bin")});
        ASSERT_TRUE(finish(task)) << task->errorMessage;
        EXPECT_TRUE(readFile(out("busy.bin")) == content);
        std::lock_guard lock(mutex);
        ASSERT_GE(asked.size(), 2u);
        // The date has whole seconds: the wait named is at least 2 s from the answer on.
        EXPECT_GE(asked[1] - asked[0], std::chrono::seconds(2));
    }
}

// A connection is in use from its request on: the console's CN and
// "connections" count one that waits for its answer's first byte.
TEST_F(FaultyServerDownloadTest, AConnectionCountsBeforeItsFirstByte) {
    // A one-minute pause mark, placed at a different point of the answer in each case.
    const std::string wait = FaultServer::pauseMark(std::chrono::minutes(1));
    const struct Case {
        const char* name;
        std::string answer;
    } cases[] = {
        {"unknown size, headers under way", "HTTP/1.1 200 OK\r\n" + wait + "Connection: close\r\n\r\ndata"},
        {"unknown size, body not begun", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + wait + "data"},
        {"known size, body not begun",
         "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\n" + wait + "data"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FaultServer server([&](const FaultRequest&) { return c.answer; });
        // One connection, so the count expected is exactly 1.
        auto task = add({server.url("/wait" + std::to_string(index++) + ".bin")}, {{"split", "1"}});
        // Waits until the server is answering, then until the task counts that connection, though
        // no byte has arrived.
        ASSERT_TRUE(test::runLoopUntil(engine.io(), [&] { return server.answering() == 1; }));
        EXPECT_TRUE(test::runLoopUntil(engine.io(), [&] { return task->connections() == 1; }));
        EXPECT_EQ(task->completedLength(), 0);
        engine.pauseTask(task, true);
        ASSERT_TRUE(test::runLoopUntil(engine.io(), [&] { return task->state == TaskState::paused; }));
        // Once paused, the connection is no longer counted.
        EXPECT_EQ(task->connections(), 0);
        // The connection closes on the loop; the server waits for that to end.
        engine.io().poll();
    }
}

TEST_F(FaultyServerDownloadTest, OneConnectionDownloadFailsInsteadOfWaitingForEver) {
    // A length the server never tells keeps the download on one connection;
    // when that connection's tries are used up, nothing else may run.
    const std::string content = randomBytes(200000);
    std::atomic<int> answered{0};
    // The first answer is a cut 206 with no total length; every try after it gets 500.
    FaultServer server([&](const FaultRequest&) {
        if (answered++ > 0) return FaultServer::response(500, {}, "broken");
        return cut(FaultServer::response(206, {"Content-Range: bytes 0-199999/*"}, content));
    });
    auto task = add({server.url("/unknown.bin")},
                    {{"max-tries", "2"}, {"split", "4"}, {"max-connection-per-server", "4"}});
    // The task must fail with the last status, "HTTP 500", once the one connection's two tries are
    // spent.
    EXPECT_FALSE(finish(task));
    EXPECT_EQ(task->errorCode, ErrorCode::NetworkProblem);
    EXPECT_EQ(task->errorMessage, "HTTP 500");
}

TEST_F(FaultyServerDownloadTest, ChangedRemoteFileRewritesOnlyFilesTheDownloadCreated) {
    const std::string content = randomBytes(200000);
    FaultServer server([&](const FaultRequest& r) {
        // The file changed since the saved run: If-Range no longer matches.
        if (!r.header("if-range").empty()) return FaultServer::response(200, {"ETag: \"new\""}, content);
        return FaultServer::serve(r, content, {"ETag: \"new\""});
    });
    struct Case {
        const char* name;
        bool ownsFile;
        ErrorCode code;
    };
    const Case cases[] = {
        {"own file starts over", true, ErrorCode::None},
        {"adopted file is left alone", false, ErrorCode::CannotResume},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directories(dir / "out");
        const std::string old = "old bytes the user had";
        writeFile(out("kept.bin"), old);
        const Gid gid = newGid();
        // The row claims the first old.size() bytes of a 200000-byte file under the ETag "old",
        // which the server no longer has.
        ResumeRecord row{gid,
                         server.url("/kept.bin"),
                         out("kept.bin").string(),
                         "\"old\"",
                         "",
                         200000,
                         {{0, static_cast<std::int64_t>(old.size())}}};
        // Ownership decides the outcome: an owned file is started over, while an adopted one is
        // left unchanged and the task fails with CannotResume.
        row.ownsFile = c.ownsFile;
        engine.stateStore().saveResume(row);
        // Built with the row's gid rather than through add, so the task takes up the saved row.
        auto task = std::make_shared<HttpTask>(engine, gid, std::make_shared<Options>(global),
                                               std::vector<std::string>{server.url("/kept.bin")});
        engine.addTask(task);
        finish(task);
        EXPECT_EQ(task->errorCode, c.code) << task->errorMessage;
        if (c.ownsFile) {
            EXPECT_TRUE(readFile(out("kept.bin")) == content);
        } else {
            EXPECT_TRUE(readFile(out("kept.bin")) == old) << "not even extended";
            EXPECT_EQ(task->errorMessage, "The remote file changed (validator mismatch); " +
                                              out("kept.bin").string() + " was left unchanged");
        }
    }
}

// "continue" over a file an earlier run left: its row's ranges count only
// while the server still has the version the row names.
TEST_F(FaultyServerDownloadTest, ContinueTakesAnEarlierRunsRangesOnlyForTheSameVersion) {
    const std::string content = randomBytes(300000, 3), older = randomBytes(300000, 4);
    FaultServer server(
        [&](const FaultRequest& r) { return FaultServer::serve(r, content, {"ETag: \"v2\""}); });
    struct Case {
        const char* name;
        std::string rowEtag;
        bool ownsFile;
        ErrorCode code;
        const char* logged;
    };
    const Case cases[] = {
        {"same version: only the holes", "\"v2\"", true, ErrorCode::None, "resuming"},
        {"changed version, own file: started over", "\"v1\"", true, ErrorCode::None,
         "the remote file changed; restarting from the beginning"},
        {"changed version, adopted file: left alone", "\"v1\"", false, ErrorCode::CannotResume, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log(log::Level::Info);
        std::filesystem::remove_all(dir / "out");
        std::filesystem::create_directories(dir / "out");
        // The earlier run wrote [0, 100000) of its version into a stretched file.
        const std::string version = c.rowEtag == "\"v2\"" ? content : older;
        // The earlier run's first 100000 bytes followed by 200000 zero bytes: 300000 bytes, the
        // length the row names.
        const std::string partial = version.substr(0, 100000) + std::string(200000, '\0');
        writeFile(out("f.bin"), partial);
        ResumeRecord row{newGid(), server.url("/f.bin"), out("f.bin").string(), c.rowEtag, "",
                         300000,   {{0, 100000}}};
        row.ownsFile = c.ownsFile;
        engine.stateStore().saveResume(row);
        const auto before = server.requests().size();
        auto task = add({server.url("/f.bin")}, {{"continue", "true"}});
        finish(task);
        EXPECT_EQ(task->errorCode, c.code) << task->errorMessage;
        if (c.code == ErrorCode::None) {
            EXPECT_TRUE(readFile(out("f.bin")) == content);
        } else {
            EXPECT_TRUE(readFile(out("f.bin")) == partial);
            EXPECT_EQ(task->errorMessage, "The remote file changed (validator mismatch); " +
                                              out("f.bin").string() + " was left unchanged");
        }
        if (c.logged) {
            bool found = false;
            for (const auto& line : log.messages()) found = found || line.find(c.logged) != std::string::npos;
            EXPECT_TRUE(found) << c.logged;
        }
        // For the same version, every request of the case after its first asks from byte 100000
        // on, so the saved range is not fetched again.
        if (c.rowEtag == "\"v2\"") {
            const auto requests = server.requests();
            for (auto i = before + 1; i < requests.size(); ++i)
                EXPECT_TRUE(requests[i].header("range").starts_with("bytes=100000-"))
                    << requests[i].header("range");
        }
    }
}

// A resumed download's file that is shorter than its row says (cut by hand,
// or a full disk) holds nothing past its end: those bytes are fetched again.
TEST_F(FaultyServerDownloadTest, OwnRowClaimsNothingPastTheEndOfItsFile) {
    const std::string content = randomBytes(300000, 8);
    FaultServer server(
        [&](const FaultRequest& r) { return FaultServer::serve(r, content, {"ETag: \"v\""}); });
    std::filesystem::create_directories(dir / "out");
    // 50000 bytes on disk, though the row claims [0,200000) of 300000; the task must fetch from
    // 50000 on to get the content right.
    writeFile(out("cut.bin"), content.substr(0, 50000));
    const Gid gid = newGid();
    engine.stateStore().saveResume(
        {gid, server.url("/cut.bin"), out("cut.bin").string(), "\"v\"", "", 300000, {{0, 200000}}});
    auto task = std::make_shared<HttpTask>(engine, gid, std::make_shared<Options>(global),
                                           std::vector<std::string>{server.url("/cut.bin")});
    engine.addTask(task);
    ASSERT_TRUE(finish(task)) << task->errorMessage;
    EXPECT_TRUE(readFile(out("cut.bin")) == content);
}

// A server without ranges that closes early delivers the same first bytes on
// every try: they are no progress, so "max-tries" still ends the download.
TEST_F(FaultyServerDownloadTest, RetriesFromTheStartThatBringNothingNewRunOut) {
    FaultServer server([](const FaultRequest&) {
        // Promises 1000 bytes, sends ten and closes, the same ten every time.
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n0123456789");
    });
    auto task = add({server.url("/short.bin")}, {{"max-tries", "3"}, {"retry-wait", "1"}});
    EXPECT_FALSE(finish(task));
    EXPECT_EQ(task->errorCode, ErrorCode::NetworkProblem) << task->errorMessage;
    // Three requests, the max-tries given: the repeated first bytes did not count as progress.
    EXPECT_EQ(server.requests().size(), 3u);
}

// URIs of files of different lengths given as mirrors: the ones that disagree
// with the length are dropped; the download neither restarts nor mixes them.
TEST_F(ThrottledDownloadTest, MirrorsOfAnotherLengthAreDroppedWithoutRestarting) {
    // a.bin and c.bin hold the same 3 MiB. short.bin and long.bin have other lengths and must be
    // dropped, each logged once with "not using".
    const std::string content = randomBytes(3 * 1024 * 1024, 5);
    nginx.addFile("a.bin", content);
    nginx.addFile("short.bin", randomBytes(100000, 6));
    nginx.addFile("long.bin", randomBytes(5 * 1024 * 1024, 7));
    nginx.addFile("c.bin", content);
    test::LogCapture log(log::Level::Info);
    auto task =
        add({nginx.url("/a.bin"), nginx.url("/short.bin"), nginx.url("/long.bin"), nginx.url("/c.bin")},
            {{"split", "4"}, {"max-connection-per-server", "2"}, {"min-split-size", "1M"}});
    ASSERT_TRUE(finish(task)) << task->errorMessage;
    EXPECT_TRUE(readFile(out("a.bin")) == content);
    int dropped = 0;
    for (const auto& line : log.messages()) {
        EXPECT_EQ(line.find("restarting from the beginning"), std::string::npos) << line;
        dropped += line.find("not using") != std::string::npos;
    }
    EXPECT_EQ(dropped, 2);
    std::int64_t sent = 0;
    for (const auto& r : nginx.requests()) sent += r.bytesSent;
    // Less than twice the file: dropping mirrors did not make the download start again.
    EXPECT_LT(sent, 2 * static_cast<std::int64_t>(content.size()));
}

TEST_F(FaultyServerDownloadTest, ExpiredRedirectTargetIsResolvedAgain) {
    const std::string content = randomBytes(200000);
    std::atomic<int> targetAnswers{0};
    // The target cuts its first answer, answers the second with 403 as if its link had expired,
    // then serves the file; the origin always redirects to it.
    FaultServer target([&](const FaultRequest& r) {
        const int n = targetAnswers++;
        if (n == 0) return cut(FaultServer::serve(r, content));
        if (n == 1) return FaultServer::response(403, {}, "expired");
        return FaultServer::serve(r, content);
    });
    FaultServer origin([&](const FaultRequest&) {
        return FaultServer::response(302, {"Location: " + target.url("/signed")}, "");
    });
    auto task = add({origin.url("/file.bin")});
    ASSERT_TRUE(finish(task)) << task->errorMessage;
    EXPECT_TRUE(readFile(out("file.bin")) == content);
    // Through the origin at first and again once the target had expired.
    EXPECT_EQ(origin.requests().size(), 2u);
}

TEST_F(FaultyServerDownloadTest, CompressedBodyIsStoredDecodedOverOneConnection) {
    const std::string text(300000, 'z');
    FaultServer server([&](const FaultRequest&) {
        // Compresses whatever was asked for, as some servers do.
        return FaultServer::response(200, {"Content-Encoding: gzip", "Content-Type: text/plain"}, gzip(text));
    });
    auto task = add({server.url("/page.txt")}, {{"http-accept-gzip", "true"}});
    ASSERT_TRUE(finish(task)) << task->errorMessage;
    EXPECT_TRUE(readFile(out("page.txt")) == text);
    // The length is that of the decoded text, not of the gzip stream.
    EXPECT_EQ(task->totalLength(), 300000);
}

TEST_F(FaultyServerDownloadTest, UnreachableServerFailsAfterMaxTries) {
    std::string url;
    {
        // The URL outlives the server it names, so the download has nothing to connect to.
        FaultServer gone([](const FaultRequest&) { return std::string(); });
        url = gone.url("/x");
    }
    auto task = add({url}, {{"max-tries", "2"}});
    EXPECT_FALSE(finish(task));
    EXPECT_EQ(task->errorCode, ErrorCode::NetworkProblem);
    EXPECT_FALSE(task->errorMessage.empty());
}

// Servers that serve a few connections per client and turn the others away
// (an overload answer, a close without an answer, a reset, an SSH greeting
// withheld) while those within the cap deliver: the download goes on with the
// connections served and completes, however many tries the others use up.
class ConnectionCapTest : public DownloadTest {
protected:
    // Like finish, but with the caller's bound and the progress reported on timeout.
    bool finishWithin(const std::shared_ptr<HttpTask>& task, std::chrono::seconds bound) {
        EXPECT_TRUE(test::runLoopUntil(
            engine.io(),
            [&] { return task->state == TaskState::complete || task->state == TaskState::error; }, bound))
            << "still at " << task->completedLength() << " of " << task->totalLength();
        return task->state == TaskState::complete;
    }

    // Sixteen connections asked for with two tries each, so turned-away connections run out of
    // tries while the served ones go on.
    const OptionPairs many{
        {"split", "16"}, {"max-connection-per-server", "16"}, {"min-split-size", "1M"}, {"max-tries", "2"}};
};

TEST_F(ConnectionCapTest, HttpServersThatCapConnectionsPerClient) {
    const std::string content = randomBytes(6 * 1024 * 1024);
    // Two connections per client address at each location; refused ones get 503, or with 444 a
    // close without an answer. The 2m rate paces each connection.
    Nginx nginx(NginxConfig{.limitRate = "2m",
                            .locations =
                                "location /l503/ { limit_conn addr 2; }\n"
                                "        location /l444/ { limit_conn addr 2; limit_conn_status 444; }",
                            .httpDirectives = "limit_conn_zone $binary_remote_addr zone=addr:1m;"});
    nginx.addFile("l503/f.bin", content);
    nginx.addFile("l444/f.bin", content);
    // The handler needs the server it belongs to; the pointer is set right after construction,
    // before any task is added.
    FaultServer* self = nullptr;
    FaultServer resetting(
        [&](const FaultRequest& r) {
            // With more than two connections answering, the extra one is reset.
            return self->answering() > 2 ? FaultServer::resetMark() : FaultServer::serve(r, content);
        },
        2 * 1024 * 1024);
    self = &resetting;
    struct Case {
        const char* name;
        std::string url;
        int refusedStatus;  // what nginx logs for a refused request; 0 for the resetting server
    };
    const Case cases[] = {
        {"limit_conn with 503", nginx.url("/l503/f.bin"), 503},
        {"limit_conn with 444 (closed unanswered)", nginx.url("/l444/f.bin"), 444},
        {"extra connections reset", resetting.url("/f.bin"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir / "out");
        const std::size_t before = nginx.requests().size();
        auto task = add({c.url}, many);
        ASSERT_TRUE(finishWithin(task, std::chrono::seconds(120))) << task->errorMessage;
        EXPECT_TRUE(readFile(out("f.bin")) == content);
        // The resetting server leaves no nginx log to check.
        if (c.refusedStatus == 0) continue;
        const auto requests = nginx.requests();
        // At least one request of this case was logged with the refused status, so the cap was
        // really reached.
        EXPECT_TRUE(std::any_of(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(),
                                [&](const auto& r) { return r.status == c.refusedStatus; }))
            << "the cap was never met";
    }
}

TEST_F(ConnectionCapTest, SshServerThatRefusesSessionsStartingAtOnce) {
    // MaxStartups 1 makes sshd refuse any session beyond the one still starting.
    Sshd sshd("MaxStartups 1\n");
    const std::string content = randomBytes(6 * 1024 * 1024);
    writeFile(sshd.root() / "f.bin", content);
    OptionPairs options = many;
    // Paced, so that the first connection is still delivering while more start.
    options.insert(options.end(), {{"max-download-limit", "3M"},
                                   {"sftp-user", sshd.user()},
                                   {"private-key", sshd.userKey().string()},
                                   {"ssh-host-key-sha256", sshd.hostKeySha256()}});
    auto task = add({sshd.url("f.bin")}, options);
    ASSERT_TRUE(finishWithin(task, std::chrono::seconds(120))) << task->errorMessage;
    EXPECT_TRUE(readFile(out("f.bin")) == content);
}

class SftpDownloadTest : public DownloadTest {
protected:
    // The user, key and pinned host key every SFTP case needs; the pinned key is the last pair.
    OptionPairs login() const {
        return {{"sftp-user", sshd.user()},
                {"private-key", sshd.userKey().string()},
                {"ssh-host-key-sha256", sshd.hostKeySha256()}};
    }

    Sshd sshd;
};

TEST_F(SftpDownloadTest, DownloadsWholeAndEmptyFiles) {
    const std::string content = randomBytes(700000);
    writeFile(sshd.root() / "whole.bin", content);
    writeFile(sshd.root() / "empty.bin", "");
    auto whole = add({sshd.url("whole.bin")}, login());
    auto empty = add({sshd.url("empty.bin")}, login());
    ASSERT_TRUE(finish(whole)) << whole->errorMessage;
    ASSERT_TRUE(finish(empty)) << empty->errorMessage;
    EXPECT_TRUE(readFile(out("whole.bin")) == content);
    EXPECT_TRUE(std::filesystem::exists(out("empty.bin")));
    EXPECT_EQ(std::filesystem::file_size(out("empty.bin")), 0u);
}

TEST_F(SftpDownloadTest, ResumesAHoleInTheMiddle) {
    const std::string content = randomBytes(3 * 1024 * 1024);
    writeFile(sshd.root() / "holes.bin", content);
    // A previous run saved everything but [1 MiB, 2 MiB).
    constexpr std::int64_t MiB = 1024 * 1024;
    std::string partial = content;
    // Zeroes [1 MiB, 2 MiB), so the file on disk holds everything but the hole the row leaves.
    std::fill(partial.begin() + MiB, partial.begin() + 2 * MiB, '\0');
    std::filesystem::create_directories(dir / "out");
    writeFile(out("holes.bin"), partial);
    const Gid gid = newGid();
    // No validators, 3 MiB in total, with both ends completed.
    ResumeRecord row{gid,     sshd.url("holes.bin"),         out("holes.bin").string(), "", "",
                     3 * MiB, {{0, MiB}, {2 * MiB, 3 * MiB}}};
    engine.stateStore().saveResume(row);

    test::LogCapture log(log::Level::Info);
    auto options = std::make_shared<Options>(global);
    options->addAll(login());
    auto task =
        std::make_shared<HttpTask>(engine, gid, options, std::vector<std::string>{sshd.url("holes.bin")});
    engine.addTask(task);
    ASSERT_TRUE(finish(task)) << task->errorMessage;
    EXPECT_TRUE(readFile(out("holes.bin")) == content);
    for (const auto& line : log.messages()) {
        // SFTP tells the size of the range asked for, which is not the file's.
        EXPECT_EQ(line.find("restarting"), std::string::npos) << line;
    }
}

TEST_F(SftpDownloadTest, ContinueAdoptsTheFileFromInsideTheFirstBlock) {
    const std::string content = randomBytes(500000);
    writeFile(sshd.root() / "c.bin", content);
    std::filesystem::create_directories(dir / "out");
    // 200000 of the 500000 bytes are already on disk, with no saved row.
    writeFile(out("c.bin"), content.substr(0, 200000));
    auto options = login();
    options.emplace_back("continue", "true");
    auto task = add({sshd.url("c.bin")}, options);
    ASSERT_TRUE(finish(task)) << task->errorMessage;
    EXPECT_TRUE(readFile(out("c.bin")) == content);
}

TEST_F(SftpDownloadTest, UnknownHostKeyIsRefused) {
    writeFile(sshd.root() / "k.bin", "key");
    auto options = login();
    options.erase(options.end() - 1);  // no pinned key: only known_hosts may vouch for the server
    auto task = add({sshd.url("k.bin")}, options);
    EXPECT_FALSE(finish(task));
    // Nothing was written under the name.
    EXPECT_FALSE(std::filesystem::exists(out("k.bin")));
}

}  // namespace
}  // namespace quarn::http
