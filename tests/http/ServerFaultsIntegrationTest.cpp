#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Digest.h"
#include "support/Deflate.h"
#include "support/FaultServer.h"
#include "support/Nginx.h"
#include "support/RandomBytes.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test::FaultRequest;
using test::FaultServer;

// What servers do to a download in the middle of it, met with the program's
// default connections (-s16) and one mirror: the run ends with the right code,
// and exit 0 means the file on disk is the server's file.
class ServerFaultsTest : public ::testing::Test {
protected:
    // Starts the program, lets `during` act on the server while it runs, and
    // kills it when it has not ended within a bound far beyond its work.
    test::ProgramResult run(const std::vector<std::string>& extra, const std::function<void()>& during = {},
                            std::chrono::seconds bound = std::chrono::minutes(3)) {
        std::vector<std::string> args{"--no-conf", "--dir=" + (dir / "out").string(),
                                      "--state-dir=" + (dir / "state").string(), "--console-log-level=warn",
                                      "--incomplete-suffix=.part"};
        args.insert(args.end(), extra.begin(), extra.end());
        test::RunningProgram program(TOVRELL_BINARY, args, test::runInside(dir.path()));
        auto result = program.waitWithin(bound, during);
        if (result.overran) ADD_FAILURE() << "the download did not end";
        return result;
    }

    // The file is `expected` byte for byte.
    static bool holds(const fs::path& file, const std::string& expected) {
        if (!fs::exists(file) || fs::file_size(file) != expected.size()) return false;
        std::ifstream stream(file, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (std::size_t at = 0; at < expected.size(); at += block.size()) {
            const std::size_t n = std::min(block.size(), expected.size() - at);
            if (!stream.read(block.data(), static_cast<std::streamsize>(n)) ||
                expected.compare(at, n, block.data(), n) != 0)
                return false;
        }
        return true;
    }

    test::TempDir dir;
};

// Waits (bounded) until the server has sent `bytes`.
void waitForSent(const FaultServer& server, std::size_t bytes) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (server.bytesSent() < bytes && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST_F(ServerFaultsTest, DownloadEndsWithTheTruthWhateverTheServerDoes) {
    const std::size_t size = 16 * 1024 * 1024;
    const std::string content = test::randomBytes(size, 74);
    const std::string etag = "ETag: \"v1\"";
    const std::string page = "<html><body>Please try again later</body></html>";
    const std::size_t head = 400;  // headers of one answer, generously
    // The file once, and what a busy machine adds to it: the last pieces
    // raced by a second connection come twice, and a connection stopped
    // leaves what the kernel held for it unread. Both grow with the load, a
    // few MiB at most; starting over after the restart 6 MiB in, or fetching
    // the file again, costs more.
    const std::size_t few = size + size / 4;

    // Every answer but the first is `bad` for the first `badAnswers` requests after it.
    auto laterAnswers = [&](std::string bad, int badAnswers) {
        return [=, count = std::make_shared<std::atomic<int>>(0)](const FaultRequest& r) {
            const int n = (*count)++;
            if (n > 0 && n <= badAnswers) return bad;
            return FaultServer::serve(r, content, {etag});
        };
    };
    // Ranged answers switch to gzip after the first few.
    const std::string gzipWhole = test::deflateBytes(content, 31);
    auto gzipPartWay = [&, count = std::make_shared<std::atomic<int>>(0)](const FaultRequest& r) {
        const bool gzip = r.header("accept-encoding").find("gzip") != std::string::npos;
        if (r.header("range").empty())
            return gzip ? FaultServer::response(200, {etag, "Content-Encoding: gzip"}, gzipWhole)
                        : FaultServer::serve(r, content, {etag});
        if ((*count)++ < 3) return FaultServer::serve(r, content, {etag});
        long long first = 0, last = 0;
        std::sscanf(r.header("range").c_str(), "bytes=%lld-%lld", &first, &last);
        last = std::min<long long>(last, static_cast<long long>(size) - 1);
        const auto slice =
            content.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first + 1));
        return FaultServer::response(206,
                                     {etag, "Content-Encoding: gzip",
                                      "Content-Range: bytes " + std::to_string(first) + "-" +
                                          std::to_string(last) + "/" + std::to_string(size)},
                                     test::deflateBytes(slice, 31));
    };

    struct Case {
        const char* name;
        FaultServer::Handler handler;
        std::size_t bytesPerSecond;  // per answer; 0: unpaced
        std::vector<std::string> options;
        std::size_t restartAt;  // the server restarts once it sent this much; 0: never
        int status;
        std::string message;  // in the output when the download fails
        std::size_t maxSent;  // what the server may send in all
    };
    const Case cases[] = {
        {"restart: every connection drops, back 0.2 s later",
         [&](const FaultRequest& r) {
             return FaultServer::keepAlive(FaultServer::serve(r, content, {etag}));
         },
         1024 * 1024,
         {},
         6 * 1024 * 1024,
         0,
         "",
         few},
        {"reset after 500 kB of every answer",
         [&](const FaultRequest& r) {
             return FaultServer::serve(r, content, {etag}).substr(0, 500000) +
                    FaultServer::pauseMark(std::chrono::milliseconds(300)) + FaultServer::resetMark();
         },
         2 * 1024 * 1024,
         {},
         0,
         0,
         "",
         // What a reset finds unread in the receiving kernel is lost with the
         // connection: a busy machine reads later.
         size + size / 10},
        {"junk after each body on kept-alive connections",
         [&](const FaultRequest& r) {
             return FaultServer::keepAlive(FaultServer::serve(r, content, {etag})) +
                    FaultServer::pauseMark(std::chrono::milliseconds(100)) + "junk after the body\r\n";
         },
         0,
         {},
         0,
         0,
         "",
         few},
        {"later answers an HTML page with the same ETag",
         laterAnswers(FaultServer::response(200, {etag, "Content-Type: text/html"}, page), 6),
         0,
         {},
         0,
         0,
         "",
         few},
        {"later answers an HTML page without an ETag",
         laterAnswers(FaultServer::response(200, {"Content-Type: text/html"}, page), 6),
         0,
         {},
         0,
         0,
         "",
         few},
        {"later answers an empty 200",
         laterAnswers(FaultServer::response(200, {etag}, ""), 6),
         0,
         {},
         0,
         0,
         "",
         few},
        {"later answers a 204 with the ETag",
         laterAnswers(FaultServer::response(204, {etag}, ""), 6),
         0,
         {},
         0,
         0,
         "",
         few},
        {"later answers a 204 without an ETag",
         laterAnswers(FaultServer::response(204, {}, ""), 6),
         0,
         {},
         0,
         0,
         "",
         few},
        {"every later answer an HTML page",
         laterAnswers(FaultServer::response(200, {etag}, page), 1 << 20),
         0,
         {"--max-tries=2", "--retry-wait=1"},
         0,
         22,
         "The server answered with " + std::to_string(page.size()) + " bytes where the file has",
         few},
        {"304 as the first answer",
         [](const FaultRequest&) { return FaultServer::response(304, {}, ""); },
         0,
         {},
         0,
         22,
         "HTTP 304",
         4 * head},
        {"302 without a Location",
         [](const FaultRequest&) { return FaultServer::response(302, {}, "moved"); },
         0,
         {},
         0,
         22,
         "HTTP 302 without a Location",
         4 * head},
        {"399 without a Location",
         [](const FaultRequest&) { return FaultServer::response(399, {}, ""); },
         0,
         {},
         0,
         22,
         "HTTP 399 without a Location",
         4 * head},
        {"1xx as the last answer",
         [](const FaultRequest&) { return std::string("HTTP/1.1 102 Processing\r\n\r\n"); },
         0,
         {},
         0,
         22,
         "HTTP 102",
         4 * head},
        {"204 as the first answer",
         [](const FaultRequest&) { return FaultServer::response(204, {}, ""); },
         0,
         {},
         0,
         22,
         "HTTP 204",
         4 * head},
        {"ranges answered with gzip part-way",
         gzipPartWay,
         4 * 1024 * 1024,
         {},
         0,
         0,
         "",
         2 * size + gzipWhole.size()},
        {"trickle below --lowest-speed-limit",
         [&](const FaultRequest& r) { return FaultServer::serve(r, content.substr(0, 1000000), {etag}); },
         2000,
         {"--lowest-speed-limit=10K", "--timeout=3"},
         0,
         2,
         "below --lowest-speed-limit",
         60000},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FaultServer server(c.handler, c.bytesPerSecond);
        const std::string name = "f" + std::to_string(index++) + ".bin";
        auto args = c.options;
        args.push_back(server.url("/" + name));
        auto result = run(args, [&] {
            if (c.restartAt == 0) return;
            waitForSent(server, c.restartAt);
            server.restart(std::chrono::milliseconds(200));
        });
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        const fs::path file = dir / "out" / name;
        if (c.status == 0) {
            EXPECT_TRUE(holds(file, content)) << result.out;
        } else {
            EXPECT_NE(result.out.find(c.message), std::string::npos) << result.out;
            EXPECT_FALSE(fs::exists(file)) << "a failed download is never published";
            EXPECT_EQ(result.out.find("Download complete"), std::string::npos) << result.out;
        }
        EXPECT_LE(server.bytesSent(), c.maxSent) << server.requests().size() << " requests";
        std::printf("%s: %zu bytes sent, %zu requests\n", c.name, server.bytesSent(),
                    server.requests().size());
    }
}

std::string sha256Of(const std::string& data) {
    StreamDigest digest(digestByName("sha-256"));
    digest.update(data.data(), data.size());
    return digest.finish();
}

// A time as HTTP writes it, in IMF-fixdate or one of the older formats a
// server may still send (a `strftime` format).
std::string httpDate(std::time_t when, const char* format = "%a, %d %b %Y %H:%M:%S GMT") {
    std::tm utc{};
    gmtime_r(&when, &utc);
    char text[64];
    std::strftime(text, sizeof text, format, &utc);
    return text;
}

// The date now, so that a Last-Modified long before it is a strong validator.
std::string httpDateNow() {
    return httpDate(std::time(nullptr));
}

// Back ends behind one URL that name the same file with other validators
// (ETags or modification times of their own copies), a server that names it
// anew on every answer, and real new versions. Other validators cannot be
// told from a new version: without a digest the download starts over, and
// never writes two versions side by side; with a whole-file digest it takes
// them and the digest checks the result. Either way it ends with the file,
// within a bound of requests and bytes, or, where answers of other versions
// keep coming, fails without a file. Validators that only look different
// (weak and strong forms of one tag, one instant in two date formats) start
// nothing over.
TEST_F(ServerFaultsTest, BackEndsThatNameOneFileWithOtherValidators) {
    const std::size_t size = 8 * 1024 * 1024;
    const std::string content = test::randomBytes(size, 83);
    // A new build of the same length that shares its first MiB with the old one.
    std::string sameLength = content;
    sameLength.replace(1 << 20, size - (1 << 20), test::randomBytes(size - (1 << 20), 84));
    const std::string longer = test::randomBytes(size + 4096, 85);
    // A back end as nginx is one: a ranged request whose If-Range is not its
    // own validator gets the whole file.
    struct BackEnd {
        std::string validator;  // the header line; its value is what If-Range names
        const std::string* file;
        bool honoursIfRange = true;
        std::string also = {};  // another validator's header line
    };
    // With `cut`, every answer ends after that many bytes of its body.
    auto answer = [](const FaultRequest& r, const BackEnd& b, std::size_t cut = 0) {
        const std::string value = b.validator.substr(b.validator.find(": ") + 2);
        std::vector<std::string> headers{b.validator, "Date: " + httpDateNow()};
        if (!b.also.empty()) headers.push_back(b.also);
        const std::string ifRange = r.header("if-range");
        if (b.honoursIfRange && !ifRange.empty() && ifRange != value) {
            headers.push_back("Accept-Ranges: bytes");
            return FaultServer::response(200, headers, *b.file);
        }
        std::string whole = FaultServer::serve(r, *b.file, headers);
        const std::size_t end = whole.find("\r\n\r\n") + 4 + cut;
        if (cut == 0 || end >= whole.size()) return whole;
        return whole.substr(0, end) + FaultServer::pauseMark(std::chrono::milliseconds(50)) +
               FaultServer::resetMark();
    };
    // Each run meets a server of its own, counting its requests from 0.
    using Server = std::function<FaultServer::Handler()>;
    // Requests go round the back ends in turn; from request `switchAt` on, to `later`.
    auto balancer = [&](std::vector<BackEnd> first, std::vector<BackEnd> later = {},
                        int switchAt = 0) -> Server {
        return [=] {
            return [=, count = std::make_shared<std::atomic<int>>(0)](const FaultRequest& r) {
                const int n = (*count)++;
                const auto& pool = later.empty() || n < switchAt ? first : later;
                return answer(r, pool[static_cast<std::size_t>(n) % pool.size()]);
            };
        };
    };
    // A new ETag on every answer, ranges answered whatever the If-Range, each
    // connection cut after 3 MB, and from request `switchAt` on a new version
    // of the same length.
    auto anewCutAndReplaced = [&](int switchAt) -> Server {
        return [=, &content, &sameLength] {
            return [=, &content, &sameLength,
                    count = std::make_shared<std::atomic<int>>(0)](const FaultRequest& r) {
                const int n = (*count)++;
                const BackEnd b{"ETag: \"r" + std::to_string(n) + "\"", n < switchAt ? &content : &sameLength,
                                false};
                return answer(r, b, 3000000);
            };
        };
    };
    // A file modified moments ago, named by a weak ETag and its young
    // Last-Modified, or by the Last-Modified alone, replaced part-way by a
    // new version of the same length. Its times are taken when the server starts.
    auto youngVersions = [&](bool weakEtag) -> Server {
        return [=, &content, &sameLength] {
            const std::time_t now = std::time(nullptr);
            const std::string first = "Last-Modified: " + httpDate(now - 10);
            const std::string second = "Last-Modified: " + httpDate(now - 5);
            std::vector<BackEnd> before{{first, &content}}, after{{second, &sameLength}};
            if (weakEtag) {
                before = {{"ETag: W/\"v1\"", &content, true, first}};
                after = {{"ETag: W/\"v2\"", &sameLength, true, second}};
            }
            return balancer(before, after, 4)();
        };
    };
    // A request id, a counter: every answer names the same bytes anew.
    auto everyAnswerAnew = [&](bool byTime) -> Server {
        return [=] {
            return [=, count = std::make_shared<std::atomic<int>>(0)](const FaultRequest& r) {
                const int n = (*count)++;
                std::time_t when = 1700000000 + n;
                std::tm utc{};
                gmtime_r(&when, &utc);
                char text[64];
                std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
                const std::string validator =
                    byTime ? std::string("Last-Modified: ") + text : "ETag: \"r" + std::to_string(n) + "\"";
                return answer(r, {validator, &content});
            };
        };
    };
    const std::string oldDay = "Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT";
    const std::string nextDay = "Last-Modified: Tue, 02 Jan 2024 00:00:00 GMT";
    const std::time_t oldTime = 1704067200;  // oldDay
    struct Case {
        const char* name;
        Server server;
        const std::string* expected;
        bool sameBytes;          // every answer carries the expected file
        bool looksOnly = false;  // the validators only look different: nothing starts over
        int statusPlain = 0;     // the exit status without a digest
    };
    const Case cases[] = {
        {"two back ends, other ETags", balancer({{"ETag: \"a\"", &content}, {"ETag: \"b\"", &content}}),
         &content, true},
        {"ten back ends, other ETags",
         balancer({{"ETag: \"a\"", &content},
                   {"ETag: \"b\"", &content},
                   {"ETag: \"c\"", &content},
                   {"ETag: \"d\"", &content},
                   {"ETag: \"e\"", &content},
                   {"ETag: \"f\"", &content},
                   {"ETag: \"g\"", &content},
                   {"ETag: \"h\"", &content},
                   {"ETag: \"i\"", &content},
                   {"ETag: \"j\"", &content}}),
         &content, true},
        {"two back ends, other Last-Modified", balancer({{oldDay, &content}, {nextDay, &content}}), &content,
         true},
        {"back ends that answer ranges whatever the If-Range",
         balancer({{"ETag: \"a\"", &content, false}, {"ETag: \"b\"", &content, false}}), &content, true},
        {"a new ETag on every answer", everyAnswerAnew(false), &content, true},
        {"a new Last-Modified on every answer", everyAnswerAnew(true), &content, true},
        {"a new version of the same length that shares its first MiB",
         balancer({{"ETag: \"v1\"", &content}}, {{"ETag: \"v2\"", &sameLength}}, 4), &sameLength, false},
        {"a new version of the same length that ignores If-Range",
         balancer({{"ETag: \"v1\"", &content, false}}, {{"ETag: \"v2\"", &sameLength, false}}, 4),
         &sameLength, false},
        {"a new version of another length",
         balancer({{"ETag: \"v1\"", &content}}, {{"ETag: \"v2\"", &longer}}, 4), &longer, false},
        {"a new version behind the balancer",
         balancer({{"ETag: \"a\"", &content}, {"ETag: \"b\"", &content}},
                  {{"ETag: \"c\"", &sameLength}, {"ETag: \"d\"", &sameLength}}, 6),
         &sameLength, false},
        // No resumed range proves its version: without a digest it ends as a
        // file that keeps changing, never as a file of two versions.
        {"a new ETag on every answer that ignores If-Range, cut every 3 MB, a new version part-way",
         anewCutAndReplaced(4), &sameLength, false, false, 8},
        {"a new version of the same length under a weak ETag and a young Last-Modified", youngVersions(true),
         &sameLength, false},
        {"a new version of the same length under a young Last-Modified alone", youngVersions(false),
         &sameLength, false},
        {"the weak and strong forms of one ETag",
         balancer({{"ETag: W/\"a\"", &content, false}, {"ETag: \"a\"", &content, false}}), &content, true,
         true},
        {"one Last-Modified instant in IMF-fixdate, RFC 850 and asctime",
         balancer({{"Last-Modified: " + httpDate(oldTime), &content, false},
                   {"Last-Modified: " + httpDate(oldTime, "%A, %d-%b-%y %H:%M:%S GMT"), &content, false},
                   {"Last-Modified: " + httpDate(oldTime, "%a %b %e %H:%M:%S %Y"), &content, false}}),
         &content, true, true},
    };
    int index = 0;
    for (const auto& c : cases) {
        for (const bool digest : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (digest ? ", with --checksum" : ""));
            // Paced, so that several connections share the file and the first bytes are on disk meanwhile.
            FaultServer server(c.server(), 4 * 1024 * 1024);
            const std::string name = "lb" + std::to_string(index++) + ".bin";
            std::vector<std::string> args{"--console-log-level=notice", server.url("/" + name)};
            if (digest) args.push_back("--checksum=sha-256=" + sha256Of(*c.expected));
            auto result = run(args, {}, std::chrono::seconds(90));
            const int status = digest ? 0 : c.statusPlain;
            EXPECT_EQ(result.status, status) << result.out << result.err;
            if (status == 0) {
                EXPECT_TRUE(holds(dir / "out" / name, *c.expected)) << result.out;
            } else {
                EXPECT_NE(result.out.find("The remote file keeps changing"), std::string::npos) << result.out;
                EXPECT_FALSE(fs::exists(dir / "out" / name)) << "a failed download is never published";
            }
            const bool startedOver = result.out.find("restarting from the beginning") != std::string::npos;
            // With the digest, answers that name one file otherwise are taken
            // as they come: nothing is fetched from the beginning again.
            EXPECT_EQ(startedOver, !c.looksOnly && !(digest && c.sameBytes)) << result.out;
            // Two starts over at most, then one connection: a few times the
            // file, with what whole-file answers to an If-Range of another
            // back end's validator sent before they were cut.
            EXPECT_LE(server.bytesSent(), 5 * c.expected->size()) << server.requests().size() << " requests";
            EXPECT_LE(server.requests().size(), 120u);
            std::printf("%s%s: %zu bytes sent, %zu requests\n", c.name, digest ? " (--checksum)" : "",
                        server.bytesSent(), server.requests().size());
        }
    }
}

// A new build of the same length, swapped in on nginx while the download
// runs, whose first MiB is the old one's (disk images, firmware): the file is
// the new build, never the old bytes beside the new. With a digest of the new
// build, what went in of both is caught and mended.
TEST_F(ServerFaultsTest, ANewBuildSwappedInOnNginxIsNeverMixedWithTheOld) {
    const std::size_t size = 16 * 1024 * 1024;
    const std::string old = test::randomBytes(size, 87);
    std::string build = old;
    build.replace(1 << 20, size - (1 << 20), test::randomBytes(size - (1 << 20), 88));
    // The connection from byte 0 runs four times as fast as the other: it ends
    // its share early, and a new request splits what the other has left,
    // after the swap.
    test::Nginx nginx(test::NginxConfig{
        .locations = "limit_rate $swap_rate;",
        .httpDirectives = "map $http_range $swap_rate { default 1m; \"~^bytes=0-\" 4m; }"});
    for (const bool digest : {false, true}) {
        SCOPED_TRACE(digest ? "with --checksum" : "without a digest");
        const std::string name = digest ? "checked.img" : "plain.img";
        nginx.addFile(name, old);
        const fs::path partial = dir / "out" / (name + ".part");
        auto swap = [&] {
            // Once a quarter of the old build is on disk.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
            struct stat st {};
            while (
                !(::stat(partial.c_str(), &st) == 0 && st.st_blocks * 512 >= static_cast<off_t>(size / 4)) &&
                std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // As a publisher does it: written beside, renamed over. nginx's
            // open answers go on with the old file; new ones get the new.
            const fs::path next = nginx.root() / (name + ".new");
            nginx.addFile(name + ".new", build);
            fs::last_write_time(next, fs::last_write_time(nginx.root() / name) + std::chrono::hours(1));
            fs::rename(next, nginx.root() / name);
        };
        const auto before = nginx.requests().size();
        std::vector<std::string> args{"--console-log-level=notice", "-s", "2", nginx.url("/" + name)};
        if (digest) args.push_back("--checksum=sha-256=" + sha256Of(build));
        auto result = run(args, swap);
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_TRUE(holds(dir / "out" / name, build)) << result.out;
        // The new build reached the download through a request made after the swap.
        EXPECT_GT(nginx.requests().size(), before + 2);
    }
}

// The same with real servers: two nginx back ends whose copies of the file
// carry other modification times (so other ETags and Last-Modified), behind
// an nginx that hands requests to them in turn.
TEST_F(ServerFaultsTest, NginxBackEndsWithOtherValidatorsBehindABalancer) {
    const std::size_t size = 8 * 1024 * 1024;
    const std::string content = test::randomBytes(size, 86);
    test::Nginx first(test::NginxConfig{.limitRate = "2m"});
    test::Nginx second(test::NginxConfig{.limitRate = "2m"});
    const auto day = std::chrono::hours(24);
    for (auto* server : {&first, &second}) server->addFile("f.bin", content);
    fs::last_write_time(first.root() / "f.bin", fs::last_write_time(first.root() / "f.bin") - 2 * day);
    fs::last_write_time(second.root() / "f.bin", fs::last_write_time(second.root() / "f.bin") - day);
    test::Nginx balancer(test::NginxConfig{
        .locations = "location /lb/ { proxy_pass http://backs/; proxy_buffering off; }",
        .httpDirectives = "upstream backs { server 127.0.0.1:" + std::to_string(first.port()) +
                          "; server 127.0.0.1:" + std::to_string(second.port()) + "; }"});
    for (const bool digest : {false, true}) {
        SCOPED_TRACE(digest ? "with --checksum" : "without a digest");
        fs::remove_all(dir / "out");
        std::vector<std::string> args{"--console-log-level=notice", balancer.url("/lb/f.bin")};
        if (digest) args.push_back("--checksum=sha-256=" + sha256Of(content));
        auto result = run(args);
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_TRUE(holds(dir / "out" / "f.bin", content)) << result.out;
        // Without a digest the other back end's validator is a new version.
        EXPECT_EQ(result.out.find("restarting from the beginning") != std::string::npos, !digest)
            << result.out;
    }
    // Both back ends served: the download met both validators.
    EXPECT_FALSE(first.requests().empty());
    EXPECT_FALSE(second.requests().empty());
}

// The head of the answer `serve` gives: the server's headers without the body.
std::string headOf(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n\r\n") + 4);
}

TEST_F(ServerFaultsTest, EveryDownloadEndsAndAHealthyServerIsAskedAgain) {
    const std::size_t size = 400 * 1000;
    const std::string content = test::randomBytes(size, 83);
    const std::string etag = "ETag: \"v1\"";
    const std::string keptOpen = "Connection: keep-alive";
    // The first `bad` answers of each server are `first`; the rest serve the file.
    auto firstAnswers = [&](std::string first, int bad) {
        return [=, count = std::make_shared<std::atomic<int>>(0)](const FaultRequest& r) {
            if ((*count)++ < bad) return first;
            return FaultServer::serve(r, content, {etag});
        };
    };
    struct Case {
        const char* name;
        FaultServer::Handler handler;
        int servers;  // mirrors, each a server with this handler
        std::vector<std::string> options;
        int status;
        std::chrono::seconds bound;  // a generous end: far beyond the work, well below a hang
        std::size_t maxSent;         // what all servers may send together; 0: no bound
    };
    using std::chrono::seconds;
    const Case cases[] = {
        {"103 then a drop, then the file",
         firstAnswers("HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n", 1), 1, {}, 0,
         seconds(60), 2 * size},
        {"100 then a drop, then the file", firstAnswers("HTTP/1.1 100 Continue\r\n\r\n", 1), 1, {}, 0,
         seconds(60), 2 * size},
        {"two mirrors: headers, then a stall",
         [&](const FaultRequest& r) {
             return headOf(FaultServer::serve(r, content, {etag})) +
                    FaultServer::pauseMark(std::chrono::minutes(10)) + "x";
         },
         2, {"--max-tries=2", "--timeout=3"}, 2, seconds(120), 0},
        {"two mirrors: headers, then a reset",
         [&](const FaultRequest& r) {
             return headOf(FaultServer::serve(r, content, {etag})) + FaultServer::resetMark();
         },
         2, {"--max-tries=3"}, 6, seconds(120), 0},
        {"two mirrors: ranges ignored, then a reset",
         [&](const FaultRequest&) {
             return headOf(FaultServer::response(200, {etag}, content)) + FaultServer::resetMark();
         },
         2, {"--max-tries=3"}, 6, seconds(120), 0},
        {"429 with a Retry-After longer than --timeout, then the file",
         firstAnswers(FaultServer::response(429, {"Retry-After: 5"}, ""), 1), 1,
         {"--lowest-speed-limit=1K", "--timeout=2"}, 0, seconds(90), 2 * size},
        {"503 with a Retry-After longer than --timeout, then the file",
         firstAnswers(FaultServer::response(503, {"Retry-After: 5"}, ""), 1), 1,
         {"--lowest-speed-limit=1K", "--timeout=2"}, 0, seconds(90), 2 * size},
        {"a reset after every 4 kB",
         [&](const FaultRequest& r) {
             const std::string answer = FaultServer::serve(r, content, {etag});
             return answer.substr(0, answer.find("\r\n\r\n") + 4 + 4000) +
                    FaultServer::pauseMark(std::chrono::milliseconds(20)) + FaultServer::resetMark();
         },
         1, {}, 0, seconds(45), 0},
        {"205 as the first answer",
         [](const FaultRequest&) { return FaultServer::response(205, {}, ""); }, 1, {}, 22, seconds(20),
         0},
        {"302 without a Location or a length on a connection kept open",
         [&](const FaultRequest&) { return "HTTP/1.1 302 Found\r\n" + keptOpen + "\r\n\r\n"; }, 1, {},
         22, seconds(20), 0},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<FaultServer>> servers;
        const std::string name = "g" + std::to_string(index++) + ".bin";
        auto args = c.options;
        for (int i = 0; i < c.servers; ++i) {
            servers.push_back(std::make_unique<FaultServer>(c.handler));
            args.push_back(servers.back()->url("/" + name));
        }
        const auto result = run(args, {}, c.bound);
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        const fs::path file = dir / "out" / name;
        if (c.status == 0) {
            EXPECT_TRUE(holds(file, content)) << result.out;
        } else {
            EXPECT_FALSE(fs::exists(file)) << "a failed download is never published";
            EXPECT_EQ(result.out.find("Download complete"), std::string::npos) << result.out;
        }
        std::size_t sent = 0, requests = 0;
        for (const auto& server : servers) {
            sent += server->bytesSent();
            requests += server->requests().size();
        }
        if (c.maxSent > 0) {
            EXPECT_LE(sent, c.maxSent) << requests << " requests";
        }
        std::printf("%s: %zu bytes sent, %zu requests\n", c.name, sent, requests);
    }
}

// A sparse file with a stamp of random bytes in every MiB, so that a byte
// written at the wrong place shows.
constexpr std::size_t mib = 1024 * 1024;

std::string stampedBlock(std::size_t index) {
    return test::randomBytes(4096, static_cast<unsigned>(index) + 1);
}

void writeStamped(const fs::path& path, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < size / mib; ++i) {
        out.seekp(static_cast<std::streamoff>(i * mib));
        const auto block = stampedBlock(i);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    out.close();
    fs::resize_file(path, size);
}

// The file is the stamped file of `size` bytes.
void expectStamped(const fs::path& file, std::size_t size) {
    ASSERT_EQ(fs::file_size(file), size);
    std::ifstream in(file, std::ios::binary);
    std::string block(mib, '\0');
    const std::string zeros(mib - 4096, '\0');
    for (std::size_t i = 0; i < size / mib; ++i) {
        ASSERT_TRUE(in.read(block.data(), static_cast<std::streamsize>(mib)));
        ASSERT_EQ(block.compare(0, 4096, stampedBlock(i)), 0) << "MiB " << i;
        ASSERT_EQ(block.compare(4096, zeros.size(), zeros), 0) << "MiB " << i;
    }
}

TEST_F(ServerFaultsTest, NginxReloadAndRestartInTheMiddleOfALargeDownload) {
    // 256 MiB at 1 MiB/s per connection: long enough for a reload and a
    // restart to fall in the middle, short enough for a test.
    constexpr std::size_t size = 256 * mib;
    test::Nginx nginx(test::NginxConfig{.limitRate = "1m"});
    writeStamped(nginx.root() / "large.bin", size);
    bool endedEarly = false;
    auto result = run({nginx.url("/large.bin")}, [&] {
        nginx.waitForRequests(4);
        nginx.reload();
        const auto before = nginx.requests().size();
        nginx.waitForRequests(before + 8);
        endedEarly = fs::exists(dir / "out" / "large.bin");
        nginx.restart();
    });
    ASSERT_FALSE(endedEarly) << "the restart came after the end";
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    expectStamped(dir / "out" / "large.bin", size);
}

// A server stopped in the middle of a download and started a second later
// costs about its downtime and a brief back-off, not the connections it
// served before: the refusals while it is down are no cap, though connections
// not yet told of the stop still deliver what reached them before it. Measured against an undisturbed
// run of the same download in the same test. nginx serves each connection at
// 1 MiB/s and the program takes 8 MiB/s in all: each run's time is set by
// what the program asks for, not by a busy machine's CPU, and the unread data
// the stop leaves in each connection ends them one after another.
TEST_F(ServerFaultsTest, ANginxRestartCostsLittleBesideAnUndisturbedRun) {
    constexpr std::size_t size = 48 * mib;
    test::Nginx nginx(test::NginxConfig{.limitRate = "1m"});
    writeStamped(nginx.root() / "quiet.bin", size);
    fs::create_hard_link(nginx.root() / "quiet.bin", nginx.root() / "restarted.bin");
    auto timed = [&](const std::string& name, const std::function<void()>& during) {
        const auto start = std::chrono::steady_clock::now();
        const auto result = run({"--max-download-limit=8M", nginx.url("/" + name)}, during);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        expectStamped(dir / "out" / name, size);
        return took.count();
    };
    const double quiet = timed("quiet.bin", {});
    bool restarted = false;
    const double disturbed = timed("restarted.bin", [&] {
        // A third of the way, by what the program has written.
        const fs::path part = dir / "out" / "restarted.bin.part";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (std::chrono::steady_clock::now() < deadline) {
            struct stat st {};
            if (::stat(part.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_blocks) * 512 >= size / 3)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!fs::exists(part)) return;
        nginx.restart(std::chrono::milliseconds(1000));
        restarted = true;
    });
    ASSERT_TRUE(restarted) << "the restart came after the end";
    std::printf("undisturbed %.2f s, restarted half way %.2f s: %.2fx\n", quiet, disturbed,
                disturbed / quiet);
    EXPECT_LE(disturbed, 1.5 * quiet);
}

}  // namespace
}  // namespace quarn
