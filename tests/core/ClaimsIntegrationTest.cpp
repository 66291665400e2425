#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/Json.h"
#include "support/Nginx.h"
#include "support/RandomBytes.h"
#include "support/RpcService.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

// The program under test; a bench may run another build of it, as RpcService does.
std::string program() {
    const char* other = std::getenv("TOVRELL_BENCH_PROGRAM");
    return other && *other ? other : TOVRELL_BINARY;
}

// A private mount namespace with a fresh /run and /dev/shm, kept by a
// process of its own until the object goes: the programs of a test run in
// it through nsenter, and the claims they keep meet nobody else's.
class FreshRun {
public:
    FreshRun() {
        int said[2];
        if (::pipe(said) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(said[0]);
            const bool made = ::unshare(CLONE_NEWNS) == 0 &&
                              ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                              ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0 &&
                              ::mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") == 0;
            const char answer = made ? 'y' : 'n';
            (void)!::write(said[1], &answer, 1);
            ::close(said[1]);
            for (;;) ::pause();
        }
        ::close(said[1]);
        char answer = 0;
        ready_ = ::read(said[0], &answer, 1) == 1 && answer == 'y';
        ::close(said[0]);
    }
    ~FreshRun() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    FreshRun(const FreshRun&) = delete;
    FreshRun& operator=(const FreshRun&) = delete;

    bool ready() const { return ready_; }
    // What runs a program inside, as RpcService and runProgram take it.
    std::vector<std::string> launcher() const {
        return {"/usr/bin/nsenter", "--mount=/proc/" + std::to_string(pid_) + "/ns/mnt", "--"};
    }
    // A path inside, as this process reaches it.
    fs::path inside(const std::string& path) const {
        return "/proc/" + std::to_string(pid_) + "/root" + path;
    }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

// Whether a process holds a lock on a file in `directory` (as this process
// reaches it): the kernel lists every lock with its file's inode.
bool locksHeldIn(const fs::path& directory) {
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(directory, ec)) {
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) == 0) inodes.insert(":" + std::to_string(st.st_ino) + " ");
    }
    if (ec || inodes.empty()) return false;
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
        for (const std::string& inode : inodes)
            if (line.find(inode) != std::string::npos) return true;
    return false;
}

class ClaimsIntegrationTest : public ::testing::Test {
public:
    test::TempDir dir;
    test::Nginx nginx{test::NginxConfig{.limitRate = "256k"}};
    const std::string paused = test::randomBytes(6 << 20, 1);
    const std::string other = test::randomBytes(300 << 10, 2);

    ClaimsIntegrationTest() {
        nginx.addFile("data.bin", paused);
        nginx.addFile("other.bin", other);
        fs::create_directories(dir / "out");
    }

    // A service with data.bin paused part way, behind `launcher`.
    std::unique_ptr<test::RpcService> servicePausedPartWay(const std::vector<std::string>& launcher,
                                                           Json& gid) {
        auto service = std::make_unique<test::RpcService>(
            dir.path(), std::vector<std::string>{"--dir=" + (dir / "out").string()}, launcher);
        EXPECT_TRUE(service->ready());
        gid = service->result("quarn.addUri", Json{Json{nginx.url("/data.bin")}});
        EXPECT_TRUE(test::waitFor(
            [&] {
                return std::stoll(service
                                      ->result("quarn.tellStatus",
                                               Json{gid, Json{"completedLength"}})["completedLength"]
                                      .get<std::string>()) > 0;
            },
            std::chrono::seconds(60)));
        service->result("quarn.pause", Json{gid});
        EXPECT_TRUE(test::waitFor([&] { return status(*service, gid)["status"] == "paused"; },
                                  std::chrono::seconds(60)));
        return service;
    }

    static Json status(const test::RpcService& service, const Json& gid) {
        return service.result("quarn.tellStatus", Json{gid, Json{"status", "errorCode", "errorMessage"}});
    }

    // Unpauses the service's download and waits for its end.
    static void completes(const test::RpcService& service, const Json& gid) {
        service.result("quarn.unpause", Json{gid});
        EXPECT_TRUE(test::waitFor([&] { return status(service, gid)["status"] != "active"; },
                                  std::chrono::seconds(120)));
        EXPECT_EQ(status(service, gid)["status"], "complete") << status(service, gid).dump();
    }

    // A command-line run to its end, behind `launcher`, with `limit` descriptors at most (0: no limit).
    test::ProgramResult run(const std::vector<std::string>& launcher, int limit,
                            const std::vector<std::string>& extra) const {
        std::vector<std::string> args(launcher.begin(), launcher.end());
        if (limit > 0) {
            args.push_back("/usr/bin/prlimit");
            args.push_back("--nofile=" + std::to_string(limit));
            args.push_back("--");
        }
        args.push_back("/usr/bin/timeout");
        args.push_back("-s");
        args.push_back("KILL");
        args.push_back("120");
        for (const std::string& arg :
             {program(), std::string("--no-conf"), "--dir=" + (dir / "out").string(),
              "--state-dir=" + (dir / "cli-state").string(), std::string("--console-log-level=notice")})
            args.push_back(arg);
        args.insert(args.end(), extra.begin(), extra.end());
        const std::string first = args.front();
        args.erase(args.begin());
        return test::runProgram(first, args, test::runInside(dir.path()));
    }
};

// A service holding a paused download's claim when its claims directory is
// removed (a cleaner, an administrator's rm) takes the claim again in the
// one made at the same place: a later command's -c of another source into
// that name goes elsewhere, and the paused download completes its own file.
TEST_F(ClaimsIntegrationTest, APausedDownloadsClaimOutlivesItsDirectory) {
    FreshRun fresh;
    if (!fresh.ready()) GTEST_SKIP() << "cannot make a mount namespace with fresh tmpfs mounts";
    Json gid;
    auto service = servicePausedPartWay(fresh.launcher(), gid);
    const fs::path claims = fresh.inside("/run/tovrell-claims");
    ASSERT_TRUE(test::waitFor([&] { return locksHeldIn(claims); }, std::chrono::seconds(30)));
    fs::remove_all(claims);
    EXPECT_TRUE(test::waitFor([&] { return locksHeldIn(claims); }, std::chrono::seconds(60)))
        << "the service did not take its claims again";

    const auto last = run(fresh.launcher(), 0, {"-c", "--out=data.bin", nginx.url("/other.bin")});
    EXPECT_EQ(last.status, 0) << last.out << last.err;
    completes(*service, gid);
    EXPECT_EQ(service->stop().status, 0);
    EXPECT_TRUE(test::readFile(dir / "out/data.bin") == paused);
    EXPECT_TRUE(test::readFile(dir / "out/data.1.bin") == other);
}

// Under a hard descriptor limit the downloads that met it before claims
// were kept in many lock files complete again, and no run warns about the
// claims' directory.
TEST_F(ClaimsIntegrationTest, DownloadsUnderALowDescriptorLimitComplete) {
    FreshRun fresh;
    if (!fresh.ready()) GTEST_SKIP() << "cannot make a mount namespace with fresh tmpfs mounts";
    std::vector<std::string> five;
    for (int i = 1; i <= 5; ++i) {
        nginx.addFile("f" + std::to_string(i) + ".bin", test::randomBytes(2 << 20, 10 + i));
        five.push_back(nginx.url("/f" + std::to_string(i) + ".bin"));
    }
    struct Case {
        const char* name;
        int limit;
        std::function<test::ProgramResult(ClaimsIntegrationTest&, const FreshRun&, int)> scenario;
        std::map<std::string, std::string> files;  // under out/
    };
    std::vector<std::string> parallel = {"-Z", "-j5", "-x16", "-s16"};
    parallel.insert(parallel.end(), five.begin(), five.end());
    const Case cases[] = {
        {"five files of 2 MB, -Z -j5 -x16 -s16",
         100,
         [&](ClaimsIntegrationTest& t, const FreshRun& f, int limit) {
             return t.run(f.launcher(), limit, parallel);
         },
         {{"f1.bin", test::randomBytes(2 << 20, 11)}, {"f5.bin", test::randomBytes(2 << 20, 15)}}},
        {"a command's -c beside a paused download of the service",
         80,
         [](ClaimsIntegrationTest& t, const FreshRun& f, int limit) {
             Json gid;
             auto service = t.servicePausedPartWay(f.launcher(), gid);
             auto last = t.run(f.launcher(), limit, {"-c", "--out=data.bin", t.nginx.url("/other.bin")});
             completes(*service, gid);
             EXPECT_EQ(service->stop().status, 0);
             return last;
         },
         {{"data.bin", paused}, {"data.1.bin", other}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "out");
        fs::remove_all(dir / "state");
        fs::remove_all(dir / "cli-state");
        fs::create_directories(dir / "out");
        const auto last = c.scenario(*this, fresh, c.limit);
        EXPECT_EQ(last.status, 0) << last.out << last.err;
        EXPECT_EQ((last.out + last.err).find("Cannot keep download claims"), std::string::npos)
            << last.out << last.err;
        for (const auto& [name, bytes] : c.files)
            EXPECT_TRUE(test::readFile(dir / "out" / name) == bytes) << name;
    }
}

}  // namespace
}  // namespace quarn
