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
#include "http/StateStore.h"
#include "support/FaultServer.h"
#include "support/Nginx.h"
#include "support/RandomBytes.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace quarn::published_versions {
namespace {

namespace fs = std::filesystem;
using test::FaultRequest;
using test::FaultServer;

constexpr std::size_t mib = 1024 * 1024;

// A time as HTTP writes it.
std::string httpDate(std::time_t when) {
    std::tm utc{};
    gmtime_r(&when, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

std::string sha256Of(const std::string& data) {
    StreamDigest digest(digestByName("sha-256"));
    digest.update(data.data(), data.size());
    return digest.finish();
}

// The answer of a server that names its file by the header line `validator`
// (none when empty) and dates its answers now: ranges are answered, and, as
// nginx does, an If-Range that is not its validator gets the whole file
// unless `honoursIfRange` is false. With `cut`, the body ends after that
// many bytes with a reset.
std::string answer(const FaultRequest& r, const std::string& file, const std::string& validator,
                   bool honoursIfRange = true, std::size_t cut = 0) {
    std::vector<std::string> headers{"Date: " + httpDate(std::time(nullptr))};
    if (!validator.empty()) headers.push_back(validator);
    const std::string value = validator.empty() ? "" : validator.substr(validator.find(": ") + 2);
    const std::string ifRange = r.header("if-range");
    std::string whole;
    if (honoursIfRange && !ifRange.empty() && ifRange != value) {
        headers.push_back("Accept-Ranges: bytes");
        whole = FaultServer::response(200, headers, file);
    } else {
        whole = FaultServer::serve(r, file, headers);
    }
    const std::size_t end = whole.find("\r\n\r\n") + 4 + cut;
    if (cut == 0 || end >= whole.size()) return whole;
    return whole.substr(0, end) + FaultServer::pauseMark(std::chrono::milliseconds(50)) +
           FaultServer::resetMark();
}

// What a publisher's servers name a file by: the header line for a version
// (0 the first, 1 the next) on a mirror (0, 1); empty for none.
using Naming = std::function<std::string(int version, int mirror)>;

// The real program against servers that name their file in the ways servers
// do, while versions of the file are published: the file on disk is always
// one version, never the bytes of two.
class PublishedVersionsTest : public ::testing::Test {
protected:
    PublishedVersionsTest() : old(test::randomBytes(size, 91)), next(old) {
        // A new build of the same length that shares its first MiB with the old one.
        next.replace(mib, size - mib, test::randomBytes(size - mib, 92));
    }

    std::vector<std::string> arguments(const std::vector<std::string>& extra) const {
        std::vector<std::string> args{"--no-conf",
                                      "--dir=" + (dir / "out").string(),
                                      "--state-dir=" + (dir / "state").string(),
                                      "--console-log-level=notice",
                                      "--incomplete-suffix=.part",
                                      "--state-save-interval=1"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // Runs the program to its end; kills it when it has not ended within a
    // bound far beyond its work. `during` acts on the servers meanwhile.
    test::ProgramResult run(const std::vector<std::string>& extra, const std::function<void()>& during = {}) {
        test::RunningProgram program(TOVRELL_BINARY, arguments(extra), test::runInside(dir.path()));
        auto result = program.waitWithin(std::chrono::minutes(2), during);
        if (result.overran) ADD_FAILURE() << "the download did not end";
        return result;
    }

    // The bytes the resume row of `file` holds.
    std::int64_t saved(const fs::path& file) const {
        auto row = StateStore((dir / "state").string()).loadResumeByPath(file.string());
        std::int64_t sum = 0;
        if (row) {
            for (const auto& [begin, end] : row->completedRanges) sum += end - begin;
        }
        return sum;
    }

    // Starts the program and stops it with `signal` once the resume row of
    // `file` holds half of it.
    void stopHalfWay(const std::vector<std::string>& extra, const fs::path& file, int signal) {
        test::RunningProgram program(TOVRELL_BINARY, arguments(extra), test::runInside(dir.path()));
        const bool halfWay = test::waitFor([&] { return saved(file) >= static_cast<std::int64_t>(size / 2); },
                                           std::chrono::minutes(1));
        program.signal(signal);
        const auto result = program.wait();
        ASSERT_TRUE(halfWay) << result.out << result.err;
        ASSERT_EQ(result.out.find("Download complete"), std::string::npos) << "it ended before the stop";
    }

    // The file is `expected` byte for byte.
    static bool holds(const fs::path& file, const std::string& expected) {
        if (!fs::exists(file) || fs::file_size(file) != expected.size()) return false;
        std::ifstream stream(file, std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
        return content == expected;
    }

    static bool startedOver(const test::ProgramResult& result) {
        return result.out.find("restarting from the beginning") != std::string::npos;
    }

    static constexpr std::size_t size = 4 * mib;
    test::TempDir dir;
    std::string old, next;
};

// Ways servers name a file. Times are taken now: a case that asks for them
// anew lasts seconds, so a young time stays under a minute old throughout.
struct Kind {
    const char* name;
    Naming naming;
    bool strong;  // an If-Range may carry it
};

std::vector<Kind> kinds() {
    const std::time_t now = std::time(nullptr);
    const std::time_t oldTime = 1704067200;  // 2024-01-01
    auto text = [](int version, int mirror) {
        return std::to_string(version) + "-" + std::to_string(mirror);
    };
    return {
        {"a strong ETag", [=](int v, int m) { return "ETag: \"v" + text(v, m) + "\""; }, true},
        {"a weak ETag", [=](int v, int m) { return "ETag: W/\"v" + text(v, m) + "\""; }, false},
        {"an old Last-Modified",
         [=](int v, int m) { return "Last-Modified: " + httpDate(oldTime + 86400 * v + 3600 * m); }, true},
        {"a young Last-Modified",
         [=](int v, int m) { return "Last-Modified: " + httpDate(now - 20 + 6 * v + 2 * m); }, false},
        {"a Last-Modified ahead of the Date (a server clock ahead)",
         [=](int v, int m) { return "Last-Modified: " + httpDate(now + 3600 + 60 * v + 2 * m); }, false},
        {"no validator", [](int, int) { return std::string(); }, false},
    };
}

// How a download is stopped before it is continued: a service restarted
// goes on under the same GID from its session.
struct Stop {
    const char* name;
    int signal;
    bool sameGid;
};

class ContinueAfterAStopTest : public PublishedVersionsTest, public ::testing::WithParamInterface<Stop> {};

// Stopped half way and continued with -c, once over the same file and once
// after a new version of the same length was published in its place, from
// one URI and from two mirrors that name the file each their own way: the
// file ends as the version on the server, the rest fetched when it is the
// same one (asking well under its size), and never the old bytes beside the new.
TEST_P(ContinueAfterAStopTest, NeverAppendsAnotherVersion) {
    const Stop stop = GetParam();
    int index = 0;
    for (std::size_t k = 0; k < kinds().size(); ++k) {
        for (const int mirrors : {1, 2}) {
            for (const bool changed : {false, true}) {
                const Kind kind = kinds()[k];
                // Without a validator nothing tells a new version.
                if (changed && kind.naming(0, 0).empty()) continue;
                SCOPED_TRACE(std::string(kind.name) + (mirrors == 2 ? ", two mirrors" : ", one URI") +
                             (changed ? ", a new version published meanwhile" : ", unchanged"));
                std::atomic<int> version{0};
                std::vector<std::unique_ptr<FaultServer>> servers;
                const std::string name = "c" + std::to_string(index++) + ".bin";
                std::vector<std::string> args{"-s", "4", "-x", "4"};
                if (stop.sameGid) {
                    char gid[17];
                    std::snprintf(gid, sizeof gid, "%016x", 0xc0de00 + index);
                    args.push_back(std::string("--gid=") + gid);
                }
                for (int m = 0; m < mirrors; ++m) {
                    servers.push_back(std::make_unique<FaultServer>(
                        [&, m](const FaultRequest& r) {
                            const int v = version;
                            return answer(r, v == 0 ? old : next, kind.naming(v, m));
                        },
                        256 * 1024));
                    args.push_back(servers.back()->url("/" + name));
                }
                const fs::path file = dir / "out" / name;
                stopHalfWay(args, file, stop.signal);
                if (::testing::Test::HasFatalFailure()) return;
                if (changed) version = 1;
                std::size_t before = 0;
                std::vector<std::size_t> asked;
                for (const auto& server : servers) {
                    before += server->bytesSent();
                    asked.push_back(server->requests().size());
                }
                args.insert(args.begin(), "-c");
                const auto result = run(args);
                std::size_t sent = 0;
                for (const auto& server : servers) sent += server->bytesSent();
                sent -= before;
                EXPECT_EQ(result.status, 0) << result.out << result.err;
                EXPECT_TRUE(holds(file, changed ? next : old)) << result.out;
                if (!changed) {
                    EXPECT_FALSE(startedOver(result)) << result.out;
                    EXPECT_LT(sent, size * 3 / 4) << result.out;
                }
                // Only a strong validator goes into an If-Range; a resumed one stays strong.
                int ifRanges = 0;
                for (std::size_t i = 0; i < servers.size(); ++i) {
                    const auto requests = servers[i]->requests();
                    for (std::size_t j = asked[i]; j < requests.size(); ++j)
                        ifRanges += !requests[j].header("if-range").empty();
                }
                if (kind.strong) {
                    EXPECT_GT(ifRanges, 0);
                } else {
                    EXPECT_EQ(ifRanges, 0);
                }
                std::printf("%s, %d URI(s), %s: %zu bytes sent after the stop\n", kind.name, mirrors,
                            changed ? "changed" : "unchanged", sent);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Stops, ContinueAfterAStopTest,
                         ::testing::Values(Stop{"kill -9", SIGKILL, false}, Stop{"Ctrl-C", SIGINT, false},
                                           Stop{"service restart", SIGTERM, true}),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (auto& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// Two URIs of one file (two paths of one server, two host names of one
// origin) while a new version of the same length is published part-way and
// every connection is cut after 500 kB: the file ends as the new version,
// whether the server names it by a strong ETag it ignores in If-Range, a
// weak ETag or a young Last-Modified alone, with a digest or without.
TEST_F(PublishedVersionsTest, TwoUrisOfOneFileEndWithOneVersion) {
    struct Case {
        const char* name;
        std::size_t kind;  // of `kinds`; both URIs name the file alike
        bool honoursIfRange;
    };
    const Case cases[] = {
        {"a strong ETag, If-Range ignored", 0, false},
        {"a weak ETag", 1, true},
        {"a young Last-Modified", 3, true},
    };
    int index = 0;
    for (const auto& c : cases) {
        for (const bool hosts : {false, true}) {
            for (const bool digest : {false, true}) {
                const Naming naming = kinds()[c.kind].naming;
                SCOPED_TRACE(std::string(c.name) + (hosts ? ", two host names" : ", two paths") +
                             (digest ? ", with --checksum" : ""));
                std::atomic<int> version{0};
                auto handler = [&](const FaultRequest& r) {
                    const int v = version;
                    return answer(r, v == 0 ? old : next, naming(v, 0), c.honoursIfRange, 500000);
                };
                FaultServer first(handler, 2 * mib);
                std::unique_ptr<FaultServer> second;
                const std::string name = "t" + std::to_string(index++) + ".bin";
                std::vector<std::string> args{"--console-log-level=notice", first.url("/a/" + name)};
                if (hosts) {
                    second = std::make_unique<FaultServer>(handler, 2 * mib, "127.0.0.2");
                    args.push_back(second->url("/a/" + name));
                } else {
                    args.push_back(first.url("/b/" + name));
                }
                if (digest) args.push_back("--checksum=sha-256=" + sha256Of(next));
                auto sent = [&] { return first.bytesSent() + (second ? second->bytesSent() : 0); };
                const auto result = run(args, [&] {
                    test::waitFor([&] { return sent() >= size / 3; }, std::chrono::minutes(1));
                    version = 1;
                });
                EXPECT_EQ(result.status, 0) << result.out << result.err;
                EXPECT_TRUE(holds(dir / "out" / name, next)) << result.out;
                EXPECT_LE(sent(), 5 * size);
                std::printf("%s%s%s: %zu bytes sent\n", c.name, hosts ? ", two hosts" : ", two paths",
                            digest ? " (--checksum)" : "", sent());
            }
        }
    }
}

// Mirrors that serve the same bytes and name them each their own way (two
// servers with copies of their own, freshly published or not) download
// without a start over and at about the file's size, also when every
// connection is cut after 500 kB and beside a dead mirror. A load balancer
// whose back ends name the file by weak ETags of their own, beside another
// mirror, ends with the file too.
TEST_F(PublishedVersionsTest, MirrorsThatNameOneFileTheirOwnWay) {
    struct Case {
        const char* name;
        std::vector<std::size_t> kinds;  // of `kinds`, each mirror its own
        bool dead;                       // a third URI where nothing listens
        bool balancer;                   // the first mirror's answers go round two back ends
    };
    const Case cases[] = {
        {"own strong ETags", {0}, false, false},
        {"own weak ETags", {1}, false, false},
        {"own old Last-Modified", {2}, false, false},
        {"own young Last-Modified", {3}, false, false},
        {"own weak ETags and young Last-Modified", {1, 3}, false, false},
        {"own young Last-Modified beside a dead mirror", {3}, true, false},
        {"a balancer of weak ETags beside a mirror", {1}, false, true},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto all = kinds();
        // Header lines of the copy on back end `m`.
        auto naming = [&](int m) {
            std::string lines;
            for (const auto k : c.kinds) lines += (lines.empty() ? "" : "\r\n") + all[k].naming(0, m);
            return lines;
        };
        std::vector<std::unique_ptr<FaultServer>> servers;
        const std::string name = "m" + std::to_string(index++) + ".bin";
        std::vector<std::string> args{"--console-log-level=notice", "--max-tries=3", "--retry-wait=1"};
        for (int m = 0; m < 2; ++m) {
            servers.push_back(std::make_unique<FaultServer>(
                [&, m, count = std::make_shared<std::atomic<int>>(0)](const FaultRequest& r) {
                    const int backEnd = c.balancer && m == 0 ? 2 + (*count)++ % 2 : m;
                    return answer(r, old, naming(backEnd), true, 500000);
                },
                2 * mib));
            args.push_back(servers.back()->url("/" + name));
        }
        if (c.dead) args.push_back("http://127.0.0.1:1/" + name);
        const auto result = run(args);
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_TRUE(holds(dir / "out" / name, old)) << result.out;
        std::size_t sent = 0;
        for (const auto& server : servers) sent += server->bytesSent();
        if (!c.balancer) {
            EXPECT_FALSE(startedOver(result)) << result.out;
            // What a cut finds unread in the receiving kernel is lost with the connection.
            EXPECT_LE(sent, size + size / 10);
        }
        std::printf("%s: %zu bytes sent\n", c.name, sent);
    }
}

// The same with real servers: two nginx with copies of their own (other
// modification times, so other ETags and Last-Modified), one of them
// written a moment ago.
TEST_F(PublishedVersionsTest, TwoNginxMirrorsWithCopiesOfTheirOwn) {
    test::Nginx first(test::NginxConfig{.limitRate = "1m"});
    test::Nginx second(test::NginxConfig{.limitRate = "1m"});
    for (auto* server : {&first, &second}) server->addFile("f.bin", old);
    fs::last_write_time(first.root() / "f.bin",
                        fs::last_write_time(first.root() / "f.bin") - std::chrono::hours(48));
    const auto result = run({"-s", "4", "-x", "2", first.url("/f.bin"), second.url("/f.bin")});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(holds(dir / "out" / "f.bin", old)) << result.out;
    EXPECT_FALSE(startedOver(result)) << result.out;
    std::int64_t sent = 0;
    for (auto* server : {&first, &second}) {
        EXPECT_FALSE(server->requests().empty());
        for (const auto& r : server->requests()) sent += r.bytesSent;
    }
    EXPECT_LE(sent, static_cast<std::int64_t>(size + size / 20));
}

// Metalink mirrors with piece hashes, each naming the file by a weak ETag and
// a young Last-Modified of its own, every connection cut after 500 kB: the
// file comes in once, without a start over; when one mirror publishes a new
// build part-way, it is dropped and the others bring the file the hashes name.
TEST_F(PublishedVersionsTest, MetalinkMirrorsWithPieceHashes) {
    const std::int64_t piece = 256 * 1024;
    for (const bool oneChanges : {false, true}) {
        SCOPED_TRACE(oneChanges ? "one mirror publishes a new build" : "unchanged");
        const auto all = kinds();
        std::atomic<int> version{0};
        // Whether the changed mirror was asked again after it changed: on a
        // loaded machine the others may bring the rest before it is.
        std::atomic<int> newAnswers{0};
        std::vector<std::unique_ptr<FaultServer>> servers;
        const std::string name = oneChanges ? "changed.bin" : "same.bin";
        std::string doc =
            R"(<?xml version="1.0" encoding="UTF-8"?><metalink xmlns="urn:ietf:params:xml:ns:metalink">)";
        doc += "<file name=\"" + name + "\"><size>" + std::to_string(size) + "</size>";
        doc += "<pieces length=\"" + std::to_string(piece) + "\" type=\"sha-256\">";
        for (std::size_t at = 0; at < size; at += static_cast<std::size_t>(piece))
            doc += "<hash>" + sha256Of(old.substr(at, static_cast<std::size_t>(piece))) + "</hash>";
        doc += "</pieces>";
        for (int m = 0; m < 3; ++m) {
            servers.push_back(std::make_unique<FaultServer>(
                [&, m](const FaultRequest& r) {
                    const int v = m == 0 ? version.load() : 0;
                    if (v != 0) ++newAnswers;
                    return answer(r, v == 0 ? old : next, all[1].naming(v, m) + "\r\n" + all[3].naming(v, m),
                                  true, 500000);
                },
                2 * mib));
            doc += "<url priority=\"" + std::to_string(m + 1) + "\">" + servers.back()->url("/" + name) +
                   "</url>";
        }
        doc += "</file></metalink>";
        fs::create_directories(dir / "meta");
        const fs::path list = dir / "meta" / (name + ".meta4");
        std::ofstream(list, std::ios::binary) << doc;
        auto sent = [&] {
            std::size_t sum = 0;
            for (const auto& server : servers) sum += server->bytesSent();
            return sum;
        };
        const auto result = run({"-M", list.string()}, [&] {
            if (!oneChanges) return;
            test::waitFor([&] { return sent() >= size / 3; }, std::chrono::minutes(1));
            version = 1;
        });
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_TRUE(holds(dir / "out" / name, old)) << result.out;
        EXPECT_FALSE(startedOver(result)) << result.out;
        if (oneChanges) {
            if (newAnswers > 0) EXPECT_NE(result.out.find("its file changed"), std::string::npos) << result.out;
        } else {
            EXPECT_LE(sent(), size + size / 10);
        }
        std::printf("%s: %zu bytes sent\n", oneChanges ? "one mirror changes" : "unchanged", sent());
    }
}

// A real server whose only validator is a young Last-Modified: nginx without
// ETags serving a file written moments ago. Stopped half way, the file
// replaced by a new build of the same length as a publisher does it, and
// continued with -c: the file is the new build; unchanged, only the rest is
// fetched.
TEST_F(PublishedVersionsTest, NginxWithoutETagsServingAFreshFile) {
    test::Nginx nginx(test::NginxConfig{.limitRate = "256k", .locations = "etag off;"});
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "replaced while stopped" : "unchanged");
        const std::string name = changed ? "replaced.bin" : "kept.bin";
        nginx.addFile(name, old);
        const std::vector<std::string> args{"-s", "4", "-x", "4", nginx.url("/" + name)};
        stopHalfWay(args, dir / "out" / name, SIGKILL);
        if (::testing::Test::HasFatalFailure()) return;
        if (changed) {
            nginx.addFile(name + ".new", next);
            fs::rename(nginx.root() / (name + ".new"), nginx.root() / name);
        }
        std::int64_t before = 0;
        for (const auto& r : nginx.requests()) before += r.bytesSent;
        auto continued = args;
        continued.insert(continued.begin(), "-c");
        const auto result = run(continued);
        std::int64_t sent = -before;
        for (const auto& r : nginx.requests()) sent += r.bytesSent;
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_TRUE(holds(dir / "out" / name, changed ? next : old)) << result.out;
        if (!changed) {
            EXPECT_LT(sent, static_cast<std::int64_t>(size * 3 / 4)) << result.out;
        }
    }
}

}  // namespace
}  // namespace quarn::published_versions
