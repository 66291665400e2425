#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "core/Digest.h"
#include "core/FileHelpers.h"
#include "core/Gid.h"
#include "core/Json.h"
#include "core/RangeSet.h"
#include "core/Text.h"
#include "http/StateStore.h"
#include "support/FaultServer.h"
#include "support/Nginx.h"
#include "support/RandomBytes.h"
#include "support/RpcService.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test::randomBytes;

using test::Nginx;
using test::NginxConfig;
using test::randomBytes;
using test::readFile;
using test::writeFile;

// The real program against a real nginx whose responses are throttled, so
// that several connections share the file and a run can be killed midway.
class DownloadCommandTest : public ::testing::Test {
protected:
    DownloadCommandTest() : nginx(NginxConfig{.limitRate = "512k"}) {}

    std::vector<std::string> arguments(std::vector<std::string> extra) const {
        std::vector<std::string> args = {"--no-conf", "--dir=" + (dir / "out").string(),
                                         "--state-dir=" + (dir / "state").string(),
                                         "--console-log-level=info"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    test::ProgramRun how() const { return test::runInside(dir.path()); }

    std::int64_t bytesServed(const std::string& path) const {
        std::int64_t sum = 0;
        for (const auto& r : nginx.requests()) sum += r.uri == path ? r.bytesSent : 0;
        return sum;
    }

    test::TempDir dir;
    Nginx nginx;
};

TEST_F(DownloadCommandTest, DownloadsOverSeveralConnectionsAndChecksTheSum) {
    const std::string content = randomBytes(2 * 1024 * 1024 + 333);
    nginx.addFile("f.bin", content);
    auto ok = test::runProgram(TOVRELL_BINARY, arguments({"-s", "4", "-x", "4", nginx.url("/f.bin")}), how());
    EXPECT_EQ(ok.status, 0) << ok.err << ok.out;
    EXPECT_TRUE(readFile(dir / "out/f.bin") == content);
    int ranged = 0;
    for (const auto& r : nginx.requests()) ranged += r.range != "-";
    EXPECT_GT(ranged, 1);

    auto wrong = test::runProgram(
        TOVRELL_BINARY,
        arguments({"--checksum=sha-256=" + std::string(64, 'a'), "--out=g.bin", nginx.url("/f.bin")}), how());
    EXPECT_EQ(wrong.status, 32) << wrong.err << wrong.out;
}

// A new run of the same command has a new GID: with "continue" it must take the
// holes of the file an earlier, killed run left from that run's row, not count
// the file's whole length as downloaded.
TEST_F(DownloadCommandTest, ContinueAdoptsTheHolesAnEarlierRunLeft) {
    const std::string content = randomBytes(256 * 1024);
    nginx.addFile("f.bin", content);
    const std::string target = (dir / "out/f.bin").string();
    std::filesystem::create_directories(dir / "out");
    std::string partial(content.size(), '\0');
    const std::vector<std::pair<std::int64_t, std::int64_t>> written{{0, 65536}, {131072, 196608}};
    for (const auto& [begin, end] : written) partial.replace(begin, end - begin, content, begin, end - begin);
    writeFile(target, partial);

    struct Case {
        const char* name;
        std::int64_t rowTotal;
        int status;
    };
    for (const Case& c : {Case{"other length", 1000, 8}, Case{"same file", 256 * 1024, 0}}) {
        SCOPED_TRACE(c.name);
        {
            StateStore store((dir / "state").string());
            store.saveResume({*parseGid("00000000000000aa"), nginx.url("/f.bin"), target, "", "", c.rowTotal,
                              written, true});
        }
        auto run = test::runProgram(
            TOVRELL_BINARY, arguments({"--continue=true", "-s", "4", "-x", "4", nginx.url("/f.bin")}), how());
        EXPECT_EQ(run.status, c.status) << run.err << run.out;
        if (c.status == 0) {
            EXPECT_TRUE(readFile(target) == content);
            EXPECT_NE(run.out.find("resuming"), std::string::npos) << run.out;
        }
    }
}

// Without a row (the download was removed, the state directory cleared or
// another one), "continue" takes only what the file system holds as data: a
// stretched file's holes are fetched, never taken for the file's bytes.
TEST_F(DownloadCommandTest, ContinueWithoutARowTakesOnlyTheDataTheFileHolds) {
    const std::int64_t size = 4 * 1024 * 1024 + 777;
    const std::string content = randomBytes(static_cast<std::size_t>(size));
    nginx.addFile("h.bin", content);
    std::filesystem::create_directories(dir / "out");
    const std::string target = (dir / "out/h.bin").string();
    using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;
    struct Case {
        const char* name;
        Ranges written;      // of the content, each at its place
        std::int64_t length;  // of the file
    };
    const Case cases[] = {
        {"stretched to full length with holes", {{0, 1000003}, {2500001, 3100000}}, size},
        {"stretched, only a middle part written", {{1234567, 2345678}}, size},
        {"written from the start by another program", {{0, 1500000}}, 1500000},
        {"complete", {{0, size}}, size},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(target);
        {
            const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            for (const auto& [begin, end] : c.written) {
                ASSERT_EQ(::pwrite(fd, content.data() + begin, static_cast<std::size_t>(end - begin), begin),
                          end - begin);
            }
            ASSERT_EQ(::ftruncate(fd, c.length), 0);
            ::close(fd);
        }
        auto run = test::runProgram(
            TOVRELL_BINARY, arguments({"--continue=true", "-s", "4", "-x", "4", nginx.url("/h.bin")}), how());
        EXPECT_EQ(run.status, 0) << run.err << run.out;
        EXPECT_TRUE(readFile(target) == content) << run.out;
    }
}

TEST_F(DownloadCommandTest, ResumesAfterBeingKilledFetchingOnlyWhatWasMissing) {
    const std::string content = randomBytes(4 * 1024 * 1024);
    nginx.addFile("first.bin", content);
    nginx.addFile("again.bin", content);  // the second run's requests, told apart in the log
    // The same validators (nginx makes them from the time and size) mark it as the same file.
    std::filesystem::last_write_time(nginx.root() / "again.bin",
                                     std::filesystem::last_write_time(nginx.root() / "first.bin"));
    const std::string gid = "0123456789abcdef";
    auto common = [&](const std::string& path) {
        return arguments({"--gid=" + gid, "--out=f.bin", "--state-save-interval=1", "-s", "4", "-x", "4",
                          nginx.url(path)});
    };

    std::int64_t saved = 0;
    RangeSet onDisk;
    {
        test::RunningProgram first(TOVRELL_BINARY, common("/first.bin"), how());
        StateStore store((dir / "state").string());
        // Wait until a resume row records a good part of the file, then kill without warning.
        ASSERT_TRUE(test::waitFor([&] {
            auto row = store.loadResume(*parseGid(gid));
            if (!row) return false;
            saved = 0;
            for (const auto& [begin, end] : row->completedRanges) saved += end - begin;
            return saved >= 1024 * 1024;
        }));
        first.signal(SIGKILL);
        EXPECT_EQ(first.wait().status, 128 + SIGKILL);
        // The row never claims more than the file holds.
        auto row = store.loadResume(*parseGid(gid));
        ASSERT_TRUE(row);
        const std::string partial = readFile(dir / "out/f.bin");
        for (const auto& [begin, end] : row->completedRanges) {
            ASSERT_LE(end, static_cast<std::int64_t>(partial.size()));
            EXPECT_TRUE(partial.compare(begin, end - begin, content, begin, end - begin) == 0);
        }
        saved = 0;
        for (const auto& [begin, end] : row->completedRanges) {
            saved += end - begin;
            onDisk.add(begin, end);
        }
    }

    auto second = test::runProgram(TOVRELL_BINARY, common("/again.bin"), how());
    EXPECT_EQ(second.status, 0) << second.err << second.out;
    EXPECT_NE(second.out.find("resuming"), std::string::npos) << second.out;
    EXPECT_TRUE(readFile(dir / "out/f.bin") == content);
    const auto missing = static_cast<std::int64_t>(content.size()) - saved;
    EXPECT_GE(bytesServed("/again.bin"), missing);
    // Every range asked for lies in what the row did not hold; racing
    // connections may fetch a missing tail twice, but nothing saved comes again.
    for (const auto& r : nginx.requests()) {
        if (r.uri != "/again.bin") continue;
        long long first = -1, last = -1;
        ASSERT_GE(std::sscanf(r.range.c_str(), "bytes=%lld-%lld", &first, &last), 1) << r.range;
        if (last < 0) last = static_cast<long long>(content.size()) - 1;
        EXPECT_EQ(onDisk.coveredWithin(first, last + 1), 0) << r.range;
    }
}

// A download removed over RPC leaves its unfinished file on disk, and its row
// with it: going on with the file later (-c in a new run, a new GID) fetches
// only what the row did not hold. Another file put at the name since is not
// the file the row speaks for: it is taken as a file without a row.
TEST_F(DownloadCommandTest, ARemovedDownloadKeepsTheRowOfTheFileItLeaves) {
    const std::int64_t size = 4 * 1024 * 1024;
    const std::string content = randomBytes(static_cast<std::size_t>(size), 83);
    nginx.addFile("kept.bin", content);
    const fs::path target = dir / "out" / "kept.bin";
    const std::string other = randomBytes(1024 * 1024, 84);
    enum class Then { Keep, Copy, Replace };
    struct Case {
        const char* name;
        Then then;  // what becomes of the file before the new run
    };
    for (const Case& c : {Case{"the same file", Then::Keep},
                          Case{"a copy put back in its place, zeros written over its holes", Then::Copy},
                          Case{"another file at the name", Then::Replace}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "out");
        fs::remove_all(dir / "state");
        RangeSet kept;
        {
            test::RpcService service(dir.path(), {"--dir=" + (dir / "out").string(), "-s", "4", "-x", "4",
                                                  "--state-save-interval=1"});
            ASSERT_TRUE(service.ready());
            const Json gid = service.result("quarn.addUri", Json{Json{nginx.url("/kept.bin")}});
            ASSERT_TRUE(test::waitFor(
                [&] {
                    const Json status =
                        service.result("quarn.tellStatus", Json{gid, Json{"completedLength"}});
                    return std::stoll(status["completedLength"].get<std::string>()) >= 1024 * 1024;
                },
                std::chrono::seconds(60)));
            service.result("quarn.remove", Json{gid});
            ASSERT_TRUE(test::waitFor(
                [&] {
                    return service.result("quarn.tellStatus", Json{gid, Json{"status"}})["status"] ==
                           "removed";
                },
                std::chrono::seconds(60)));
            EXPECT_EQ(service.stop().status, 0);
            StateStore store((dir / "state").string());
            auto row = store.loadResumeByPath(target.string());
            ASSERT_TRUE(row) << "the row of the file left on disk";
            EXPECT_TRUE(row->file.known());
            const std::string partial = readFile(target);
            for (const auto& [begin, end] : row->completedRanges) {
                ASSERT_LE(end, static_cast<std::int64_t>(partial.size()));
                EXPECT_TRUE(partial.compare(begin, end - begin, content, begin, end - begin) == 0);
                kept.add(begin, end);
            }
            ASSERT_GT(kept.total(), 0);
        }
        std::string expected = content;
        if (c.then == Then::Copy) {
            // A new inode whose every byte is data, as a copy that knows no holes makes it.
            const std::string partial = readFile(target);
            fs::remove(target);
            writeFile(target, partial);
        }
        if (c.then == Then::Replace) {
            // A file of another program's, made anew at the name: a new inode, its own bytes.
            fs::remove(target);
            writeFile(target, other);
            expected.replace(0, other.size(), other);
        }
        const auto before = nginx.requests().size();
        auto run = test::runProgram(
            TOVRELL_BINARY, arguments({"--continue=true", "-s", "4", "-x", "4", nginx.url("/kept.bin")}),
            how());
        ASSERT_EQ(run.status, 0) << run.err << run.out;
        EXPECT_TRUE(readFile(target) == expected) << run.out;
        // The first request asks from byte 0 before the file is found, and
        // ends once it is; every other one asks only for what was missing.
        const auto requests = nginx.requests();
        int fromStart = 0;
        for (std::size_t i = before; i < requests.size(); ++i) {
            long long first = -1, last = -1;
            ASSERT_GE(std::sscanf(requests[i].range.c_str(), "bytes=%lld-%lld", &first, &last), 1)
                << requests[i].range;
            if (last < 0) last = size - 1;
            if (first == 0 && ++fromStart == 1) continue;
            if (c.then == Then::Replace) {
                EXPECT_GE(first, static_cast<long long>(other.size())) << requests[i].range;
            } else {
                EXPECT_EQ(kept.coveredWithin(first, last + 1), 0) << requests[i].range;
            }
        }
    }
}

// A download moved to another file system while paused lives in a new file
// there: its row names that file, so that going on with it takes the row.
TEST_F(DownloadCommandTest, AMovedDownloadsRowNamesTheFileItWasMovedTo) {
    const fs::path elsewhere = fs::path("/dev/shm") / ("tovrell-move-" + std::to_string(::getpid()));
    struct stat here {};
    struct stat there {};
    if (::stat("/dev/shm", &there) != 0 || ::stat(dir.path().c_str(), &here) != 0 ||
        here.st_dev == there.st_dev)
        GTEST_SKIP() << "/dev/shm is not another file system here";
    fs::remove_all(elsewhere);
    const std::string content = randomBytes(4 * 1024 * 1024, 85);
    nginx.addFile("moved.bin", content);
    {
        test::RpcService service(
            dir.path(), {"--dir=" + (dir / "out").string(), "-s", "4", "-x", "4", "--state-save-interval=1"});
        ASSERT_TRUE(service.ready());
        const Json gid = service.result("quarn.addUri", Json{Json{nginx.url("/moved.bin")}});
        auto status = [&](const char* key) {
            return service.result("quarn.tellStatus", Json{gid, Json{key}})[key].get<std::string>();
        };
        ASSERT_TRUE(test::waitFor([&] { return std::stoll(status("completedLength")) >= 1024 * 1024; },
                                  std::chrono::seconds(60)));
        service.result("quarn.pause", Json{gid});
        ASSERT_TRUE(test::waitFor([&] { return status("status") == "paused"; }, std::chrono::seconds(60)));
        service.result("quarn.moveDownload", Json{gid, elsewhere.string()});
        EXPECT_EQ(service.stop().status, 0);
    }
    StateStore store((dir / "state").string());
    auto row = store.loadResumeByPath((elsewhere / "moved.bin").string());
    auto moved = fileIdentityAt((elsewhere / "moved.bin").string());
    fs::remove_all(elsewhere);
    ASSERT_TRUE(row);
    ASSERT_TRUE(moved);
    EXPECT_EQ(row->file, *moved);
}

std::string sha256(const std::string& data) {
    test::TempDir scratch;
    writeFile(scratch / "d", data);
    return fileDigest((scratch / "d").string(), "sha-256");
}

// A Metalink 4 document for one file with its whole and piece hashes.
std::string metalinkFor(const std::string& name, const std::string& content, std::int64_t pieceLength,
                        const std::vector<std::string>& urls) {
    std::string doc =
        R"(<?xml version="1.0" encoding="UTF-8"?><metalink xmlns="urn:ietf:params:xml:ns:metalink">)";
    doc += "<file name=\"" + name + "\"><size>" + std::to_string(content.size()) + "</size>";
    doc += "<hash type=\"sha-256\">" + sha256(content) + "</hash>";
    doc += "<pieces length=\"" + std::to_string(pieceLength) + "\" type=\"sha-256\">";
    for (std::size_t at = 0; at < content.size(); at += static_cast<std::size_t>(pieceLength)) {
        doc += "<hash>" + sha256(content.substr(at, static_cast<std::size_t>(pieceLength))) + "</hash>";
    }
    doc += "</pieces>";
    int priority = 1;
    for (const auto& url : urls)
        doc += "<url priority=\"" + std::to_string(priority++) + "\">" + url + "</url>";
    return doc + "</file></metalink>";
}

TEST_F(DownloadCommandTest, MetalinkPieceFromABadMirrorIsFetchedAgainFromAnother) {
    const std::string content = randomBytes(1024 * 1024);
    constexpr std::int64_t piece = 256 * 1024;
    std::string corrupt = content;
    corrupt[2 * piece + 10] ^= 0x55;  // the third piece
    test::FaultServer bad([&](const test::FaultRequest& r) { return test::FaultServer::serve(r, corrupt); });
    nginx.addFile("good.bin", content);
    writeFile(dir / "list.meta4",
              metalinkFor("piece.bin", content, piece, {bad.url("/piece.bin"), nginx.url("/good.bin")}));

    // One connection: the bad mirror alone delivers the file before it is found out.
    auto run = test::runProgram(TOVRELL_BINARY, arguments({"-s", "1", "-M", "list.meta4"}), how());
    EXPECT_EQ(run.status, 0) << run.err << run.out;
    EXPECT_TRUE(readFile(dir / "out/piece.bin") == content);
    EXPECT_NE(run.out.find("delivered a corrupt piece; not using it"), std::string::npos) << run.out;
    // Only the bad piece came again, from the good mirror.
    EXPECT_LE(bytesServed("/good.bin"), piece);
}

// "check-integrity" on a file already at the download's name: a correct one
// is not asked for at all, a wrong one gets only what fails, in place. One
// the user may not write (0444, run as its owner) is left as it is.
TEST_F(DownloadCommandTest, CheckIntegrityChecksThePresentFileAndFetchesOnlyWhatFails) {
    const std::string content = randomBytes(1024 * 1024);
    constexpr std::int64_t piece = 256 * 1024;
    std::string corrupt = content;
    corrupt[2 * piece + 10] ^= 0x55;  // the third piece
    nginx.addFile("v.bin", content);
    writeFile(dir / "list.meta4", metalinkFor("v.bin", content, piece, {nginx.url("/v.bin")}));
    const std::string checksum = "--checksum=sha-256=" + sha256(content);
    struct Case {
        const char* name;
        std::string onDisk;
        std::vector<std::string> args;
        std::int64_t mostServed;  // bytes of /v.bin
        bool kept = false;        // the file on disk is left as it is, the download saved beside it
        bool readOnly = false;    // the file is its owner's, mode 0444, and the program runs as that owner
    };
    const Case cases[] = {
        {"correct file, checksum", content, {"-V", checksum, nginx.url("/v.bin")}, 0},
        {"correct file, Metalink", content, {"-V", "-M", "list.meta4"}, 0},
        {"correct file, named by --out", content, {"-V", checksum, "--out=v.bin", nginx.url("/v.bin")}, 0},
        // Nothing tells which bytes are wrong: all of it comes again, into the same file.
        {"wrong file, checksum",
         corrupt,
         {"-V", checksum, nginx.url("/v.bin")},
         static_cast<std::int64_t>(content.size())},
        // The piece that fails, and what the first answer brought before it was stopped.
        {"one bad piece, Metalink", corrupt, {"-V", "-M", "list.meta4"}, 2 * piece},
        // Cut short: the pieces before the cut pass and stay, the rest comes.
        {"cut short, Metalink", content.substr(0, 2 * piece + 1000), {"-V", "-M", "list.meta4"}, 3 * piece},
        // Cut before its first piece ends, or longer than stated: nothing makes it the download's.
        {"cut short within its first piece, Metalink",
         content.substr(0, 1000),
         {"-V", "-M", "list.meta4"},
         static_cast<std::int64_t>(content.size()),
         true},
        {"longer than stated, Metalink",
         content + "more",
         {"-V", "-M", "list.meta4"},
         static_cast<std::int64_t>(content.size()),
         true},
        // Neither its length nor a piece makes it the download's.
        {"another file at the name, checksum",
         "the user's notes",
         {"-V", checksum, nginx.url("/v.bin")},
         static_cast<std::int64_t>(content.size()),
         true},
        {"cut short, read-only, Metalink",
         content.substr(0, 2 * piece + 1000),
         {"-V", "-M", "list.meta4"},
         static_cast<std::int64_t>(content.size()),
         true,
         true},
        {"one bad piece, read-only, Metalink",
         corrupt,
         {"-V", "-M", "list.meta4"},
         static_cast<std::int64_t>(content.size()),
         true,
         true},
    };
    // Root may write any file: the read-only cases run as another user, who owns the directory.
    const bool root = ::geteuid() == 0;
    const uid_t user = 65534;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir / "out");
        std::filesystem::remove_all(dir / "state");
        std::filesystem::create_directories(dir / "out");
        writeFile(dir / "out/v.bin", c.onDisk);
        std::string program = TOVRELL_BINARY;
        std::vector<std::string> args = arguments(c.args);
        if (c.readOnly) {
            if (root) {
                if (!fs::exists("/usr/bin/setpriv")) {
                    ADD_FAILURE() << "setpriv (util-linux) is needed to run as another user";
                    continue;
                }
                fs::create_directories(dir / "state");
                for (const auto& p : {dir.path(), dir / "out", dir / "state", dir / "out/v.bin"})
                    ASSERT_EQ(::chown(p.c_str(), user, user), 0);
                program = "/usr/bin/setpriv";
                args.insert(args.begin(),
                            {"--reuid=65534", "--regid=65534", "--clear-groups", TOVRELL_BINARY});
            }
            fs::permissions(dir / "out/v.bin",
                            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        }
        const std::size_t before = nginx.requests().size();
        auto run = test::runProgram(program, args, how());
        EXPECT_EQ(run.status, 0) << run.err << run.out;
        if (c.kept) {
            EXPECT_EQ(readFile(dir / "out/v.bin"), c.onDisk);
            EXPECT_TRUE(readFile(dir / "out/v.1.bin") == content);
        } else {
            EXPECT_TRUE(readFile(dir / "out/v.bin") == content);
            EXPECT_FALSE(std::filesystem::exists(dir / "out/v.1.bin"));
        }
        std::int64_t served = 0;
        std::size_t asked = 0;
        const auto requests = nginx.requests();
        for (std::size_t i = before; i < requests.size(); ++i) {
            if (requests[i].uri != "/v.bin") continue;
            ++asked;
            served += requests[i].bytesSent;
        }
        EXPECT_LE(served, c.mostServed);
        EXPECT_EQ(asked == 0, c.mostServed == 0) << asked;
    }
}

TEST_F(DownloadCommandTest, DownloadedMetalinkIsFollowed) {
    const std::string content = randomBytes(100000);
    nginx.addFile("entry.bin", content);
    nginx.addFile("list.meta4", metalinkFor("entry.bin", content, 65536, {nginx.url("/entry.bin")}));
    auto run = test::runProgram(TOVRELL_BINARY, arguments({nginx.url("/list.meta4")}), how());
    EXPECT_EQ(run.status, 0) << run.err << run.out;
    EXPECT_TRUE(std::filesystem::exists(dir / "out/list.meta4"));
    EXPECT_TRUE(readFile(dir / "out/entry.bin") == content);

    auto kept = test::runProgram(
        TOVRELL_BINARY, arguments({"--follow-metalink=false", "--out=other.meta4", nginx.url("/list.meta4")}),
        how());
    EXPECT_EQ(kept.status, 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "out/entry.1.bin"));
}

}  // namespace
}  // namespace quarn
