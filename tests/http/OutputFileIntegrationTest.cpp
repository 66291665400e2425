#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Digest.h"
#include "core/Json.h"
#include "http/StateStore.h"
#include "support/FaultServer.h"
#include "support/LoopDisk.h"
#include "support/Nginx.h"
#include "support/RandomBytes.h"
#include "support/RpcService.h"
#include "support/RunProgram.h"
#include "support/SmallDisk.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

using test::randomBytes;
using test::readFile;

std::vector<std::string> outputFileNames(const fs::path& dir) {
    std::vector<std::string> names;
    if (!fs::exists(dir)) return names;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename() != "lost+found") names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Holds the first answer of each server until both servers have been asked,
// so that two runs learn their file's name at the same moment.
struct OutputFileGate {
    std::mutex mutex;
    std::condition_variable arrived;
    int asked = 0;

    void pass() {
        std::unique_lock lock(mutex);
        ++asked;
        arrived.notify_all();
        arrived.wait_for(lock, std::chrono::seconds(60), [&] { return asked >= 2; });
    }
};

// Runs the program in `dir` (its download directory) on `url`, with the
// options these tests share and then `options`.
test::ProgramResult runWithUsualOptions(const test::TempDir& dir, const std::vector<std::string>& options,
                                        const std::string& url) {
    std::vector<std::string> args = {"--no-conf", "--dir=.", "--state-dir=" + (dir / "state").string(),
                                     "--console-log-level=notice", "--max-tries=1"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(url);
    return test::runProgram(TOVRELL_BINARY, args, test::runInside(dir.path()));
}

// Two runs started together write the same new name, each from a server of
// its own: each ends with a whole file of its own server's bytes, never one
// file with bytes of both.
TEST(HttpOutputFileTest, TwoRunsOnOneNewNameNeverShareAFile) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::vector<std::string> files;  // what the output directory holds
        int refused;                     // runs that fail with 13
    } cases[] = {
        {"dot style", {}, {"f.1.bin", "f.bin"}, 0},
        {"parentheses style", {"--auto-file-renaming-style=parentheses"}, {"f (1).bin", "f.bin"}, 0},
        {"renaming off", {"--auto-file-renaming=false"}, {"f.bin"}, 1},
    };
    const std::string contents[2] = {randomBytes(3 * 1024 * 1024, 41), randomBytes(3 * 1024 * 1024, 42)};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        auto gate = std::make_shared<OutputFileGate>();
        std::vector<std::unique_ptr<test::FaultServer>> servers;
        for (const std::string& content : contents) {
            auto first = std::make_shared<std::once_flag>();
            servers.push_back(std::make_unique<test::FaultServer>(
                [gate, first, &content](const test::FaultRequest& request) {
                    std::call_once(*first, [&] { gate->pass(); });
                    return test::FaultServer::serve(request, content);
                }));
        }
        std::vector<std::unique_ptr<test::RunningProgram>> runs;
        for (int i = 0; i < 2; ++i) {
            std::vector<std::string> args = {"--no-conf",
                                             "--dir=" + (dir / "out").string(),
                                             "--state-dir=" + (dir / ("state" + std::to_string(i))).string(),
                                             "--console-log-level=notice",
                                             "--max-tries=1",
                                             "-o",
                                             "f.bin"};
            args.insert(args.end(), c.options.begin(), c.options.end());
            args.push_back(servers[static_cast<std::size_t>(i)]->url("/f.bin"));
            runs.push_back(
                std::make_unique<test::RunningProgram>(TOVRELL_BINARY, args, test::runInside(dir.path())));
        }
        int refused = 0;
        std::map<std::string, int> writer;  // file name -> the run whose server's bytes it holds
        for (int i = 0; i < 2; ++i) {
            auto result = runs[static_cast<std::size_t>(i)]->wait();
            if (result.status == 13) {
                ++refused;
                // Refused at the start, or while the other run still holds the file.
                const std::string said = result.out + result.err;
                EXPECT_TRUE(said.find("f.bin already exists") != std::string::npos ||
                            said.find("f.bin is written by another running download") != std::string::npos)
                    << result.out;
                continue;
            }
            ASSERT_EQ(result.status, 0) << result.out << result.err;
            for (const std::string& name : c.files) {
                // Shown relative to the working directory the runs share.
                if (result.out.find("Download complete: out/" + name + "\n") != std::string::npos)
                    writer[name] = i;
            }
        }
        EXPECT_EQ(refused, c.refused);
        ASSERT_EQ(outputFileNames(dir / "out"), c.files);
        ASSERT_EQ(writer.size(), c.files.size());
        for (const auto& [name, run] : writer) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(readFile(dir / "out" / name) == contents[run]);
        }
        for (const auto& server : servers) {
            EXPECT_FALSE(server->requests().empty());
            for (const auto& request : server->requests()) EXPECT_EQ(request.path, "/f.bin");
        }
    }
}

// A second run on the name a live first run writes, from another source:
// whatever it is told to adopt, continue or overwrite, the live file is
// taken, and the advice to continue is never given for it. The first run is
// held stopped while the second runs, so it is alive throughout.
TEST(HttpOutputFileTest, ASecondRunNeverTakesOverAFileALiveRunWrites) {
    const std::string contents[2] = {randomBytes(192 * 1024, 43), randomBytes(300 * 1024, 44)};
    test::Nginx slow(test::NginxConfig{.limitRate = "48k"});
    slow.addFile("a/f.bin", contents[0]);
    test::Nginx fast;
    fast.addFile("b/f.bin", contents[1]);
    struct Case {
        const char* name;
        std::vector<std::string> first;
        std::vector<std::string> second;
        int status;    // of the second run
        bool renamed;  // the second run writes f.1.bin
        bool notice;   // it says another running download writes the file
    } cases[] = {
        {"continue", {}, {"-c"}, 0, true, true},
        {"overwrite", {}, {"--allow-overwrite=true"}, 0, true, true},
        {"a plain run with a suffix",
         {"--incomplete-suffix=.part"},
         {"--incomplete-suffix=.part"},
         0,
         true,
         true},
        {"the advice to continue followed",
         {"--incomplete-suffix=.part"},
         {"--incomplete-suffix=.part", "-c"},
         0,
         true,
         true},
        {"renaming off", {}, {"-c", "--auto-file-renaming=false"}, 13, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        auto args = [&](const std::vector<std::string>& options, const std::string& url) {
            std::vector<std::string> all = {"--no-conf", "--dir=out", "--state-dir=state",
                                            "--console-log-level=notice", "--max-tries=1"};
            all.insert(all.end(), options.begin(), options.end());
            all.push_back(url);
            return all;
        };
        test::RunningProgram first(TOVRELL_BINARY, args(c.first, slow.url("/a/f.bin")),
                                   test::runInside(dir.path()));
        ASSERT_TRUE(test::waitFor([&] {
            for (const char* name : {"out/f.bin", "out/f.bin.part"})
                if (std::error_code ec; fs::file_size(dir / name, ec) > 0 && !ec) return true;
            return false;
        }));
        first.signal(SIGSTOP);
        auto second = test::runProgram(TOVRELL_BINARY, args(c.second, fast.url("/b/f.bin")),
                                       test::runInside(dir.path()));
        first.signal(SIGCONT);
        const test::ProgramResult results[2] = {first.wait(), second};
        const std::string said = second.out + second.err;
        EXPECT_EQ(results[0].status, 0) << results[0].out << results[0].err;
        EXPECT_EQ(second.status, c.status) << said;
        EXPECT_EQ(said.find("run again with -c"), std::string::npos) << said;
        EXPECT_EQ(said.find("another running download") != std::string::npos, c.notice) << said;
        EXPECT_EQ(fs::exists(dir / "out/f.1.bin"), c.renamed) << said;
        std::map<std::string, int> completed;  // file -> the run that called it complete
        for (int i = 0; i < 2; ++i) {
            const std::string& out = results[i].out;
            for (auto at = out.find("Download complete: "); at != std::string::npos;
                 at = out.find("Download complete: ", at + 1)) {
                const auto from = at + std::string_view("Download complete: ").size();
                const std::string path = out.substr(from, out.find('\n', from) - from);
                EXPECT_TRUE(completed.emplace(path, i).second) << path << " completed twice";
            }
        }
        for (const auto& [path, run] : completed) {
            SCOPED_TRACE(path);
            EXPECT_TRUE(readFile(dir / path) == contents[run]);
        }
    }
}

// A download of the service paused part way keeps its file from a command
// line run of another source on its name: that run takes another name (or
// ends with the reason), and the download, unpaused, ends with its own bytes.
TEST(HttpOutputFileTest, APausedDownloadOfTheServiceKeepsItsFile) {
    const std::string contents[2] = {randomBytes(1024 * 1024, 45), randomBytes(300 * 1024, 46)};
    test::Nginx nginx;
    nginx.addFile("a/f.bin", contents[0]);
    nginx.addFile("b/f.bin", contents[1]);
    struct Case {
        const char* name;
        std::vector<std::string> options;  // of the command line's run
        int status;
        bool renamed;  // the command line's run writes f.1.bin
    } cases[] = {
        {"continue", {"-c"}, 0, true},
        {"overwrite", {"--allow-overwrite=true"}, 0, true},
        {"renaming off", {"-c", "--auto-file-renaming=false"}, 13, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::RpcService service(dir.path(), {"--dir=" + (dir / "out").string()});
        ASSERT_TRUE(service.ready());
        const Json gid = service.result(
            "quarn.addUri",
            Json{Json{nginx.url("/a/f.bin")}, Json{{"out", "f.bin"}, {"max-download-limit", "32K"}}});
        auto status = [&] { return service.result("quarn.tellStatus", Json{gid, Json{"status"}})["status"]; };
        ASSERT_TRUE(test::waitFor([&] {
            std::error_code ec;
            return fs::file_size(dir / "out/f.bin", ec) > 0 && !ec;
        }));
        service.result("quarn.pause", Json{gid});
        ASSERT_TRUE(test::waitFor([&] { return status() == "paused"; }));
        // A state directory of its own, as a user's command line has beside a service.
        std::vector<std::string> args = {
            "--no-conf", "--dir=out", "--state-dir=own-state", "--console-log-level=notice", "--max-tries=1",
            "-o",        "f.bin"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(nginx.url("/b/f.bin"));
        const auto second = test::runProgram(TOVRELL_BINARY, args, test::runInside(dir.path()));
        const std::string said = second.out + second.err;
        EXPECT_EQ(second.status, c.status) << said;
        EXPECT_NE(said.find("out/f.bin is written by another running download"), std::string::npos) << said;
        service.result("quarn.changeOption", Json{gid, Json{{"max-download-limit", "0"}}});
        service.result("quarn.unpause", Json{gid});
        EXPECT_TRUE(test::waitFor([&] { return status() == "complete"; }, std::chrono::seconds(60)));
        EXPECT_EQ(service.stop().status, 0);
        EXPECT_TRUE(readFile(dir / "out/f.bin") == contents[0]);
        EXPECT_EQ(fs::exists(dir / "out/f.1.bin"), c.renamed);
        if (c.renamed) EXPECT_TRUE(readFile(dir / "out/f.1.bin") == contents[1]);
    }
}

// What a paused download of the service finds at its name when it goes on
// (unpaused, or restored by a restart of the service): the file it left,
// untouched, is continued in place; any other file there, whoever made it,
// is kept as it is, and the download ends at the next free name.
TEST(HttpOutputFileTest, APausedDownloadGoesOnOnlyInTheFileItLeft) {
    const std::string content = randomBytes(4 * 1024 * 1024, 81);
    const std::string other = randomBytes(3 * 1024 * 1024, 82);
    test::Nginx nginx;
    nginx.addFile("f.bin", content);
    nginx.addFile("other.bin", other);
    using Meanwhile = std::function<void(const fs::path& dir)>;
    const Meanwhile untouched = [](const fs::path&) {};
    const Meanwhile commandLine = [&](const fs::path& dir) {
        fs::remove(dir / "out/f.bin");
        const auto run = test::runProgram(TOVRELL_BINARY,
                                          {"--no-conf", "--dir=out", "--state-dir=own-state", "--max-tries=1",
                                           "-o", "f.bin", nginx.url("/other.bin")},
                                          test::runInside(dir));
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        ASSERT_TRUE(readFile(dir / "out/f.bin") == other);
    };
    const Meanwhile usersFile = [&](const fs::path& dir) {
        fs::remove(dir / "out/f.bin");
        test::writeFile(dir / "out/f.bin", other);
    };
    // The same inode, written over by another program that neither truncates nor renames it.
    // A file system with whole-second times (ext4 with small inodes) tells a
    // write only in a later second than the pause.
    const Meanwhile inPlace = [&](const fs::path& dir) {
        struct stat paused {};
        ASSERT_EQ(::stat((dir / "out/f.bin").c_str(), &paused), 0);
        ASSERT_TRUE(test::waitFor([&] { return std::time(nullptr) > paused.st_mtim.tv_sec; }));
        const int fd = ::open((dir / "out/f.bin").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
        ::close(fd);
    };
    // Another user who shares the folder (setgid, group-writable files) downloads other bytes to the name.
    constexpr uid_t nobody = 65534;
    const Meanwhile anotherUser = [&](const fs::path& dir) {
        const auto run = test::runProgram(
            "/usr/bin/setpriv",
            {"--reuid=" + std::to_string(nobody), "--regid=" + std::to_string(nobody), "--clear-groups",
             "--reset-env", "/bin/sh", "-c", "umask 002 && HOME=\"$0\" exec \"$@\"", (dir / "other").string(),
             TOVRELL_BINARY, "--no-conf", "--dir=out", "--max-tries=1", "--allow-overwrite=true", "-o",
             "f.bin", nginx.url("/other.bin")},
            test::runInside(dir));
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        ASSERT_TRUE(readFile(dir / "out/f.bin").starts_with(other));
    };
    // The file put back as an identical copy (a backup restored) while the service was stopped.
    const Meanwhile restored = [&](const fs::path& dir) {
        const auto copied = test::runProgram(
            "/bin/sh", {"-c", "cp -a out/f.bin f.bin && rm out/f.bin && cp -a f.bin out/ && rm f.bin"},
            test::runInside(dir));
        ASSERT_EQ(copied.status, 0) << copied.err;
    };
    struct Case {
        const char* name;
        Meanwhile meanwhile;
        bool restart;         // the service is stopped and started again while the download is paused
        bool kept;            // another file is at the name: kept, the download at f.1.bin
        bool shared = false;  // out/ is a folder shared with another user's group
        bool moved = false;   // moved to another folder once it runs again
    } cases[] = {
        {"untouched", untouched, false, false},
        {"untouched, the service restarted", untouched, true, false},
        {"a command line run of other bytes took the deleted file's name", commandLine, false, true},
        {"the user's own new file at the name", usersFile, false, true},
        {"the user's own new file at the name, the service restarted", usersFile, true, true},
        {"written in place by another program", inPlace, false, true},
        {"written in place by another program, the service restarted", inPlace, true, true},
        {"another user's run overwrote it in a shared folder", anotherUser, false, true, true},
        {"restored as a copy, moved once it runs again", restored, true, false, false, true},
    };
    for (const auto& disk : test::withAndWithoutBirthTimes())
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", on " + disk.name);
            test::TempDir dir;
            std::unique_ptr<test::LoopDisk> mounted;
            if (!disk.mkfs.empty()) {
                mounted =
                    std::make_unique<test::LoopDisk>(dir / "disk.img", dir / "out", disk.mkfs, "", "32M");
                if (!mounted->refused().empty()) GTEST_SKIP() << mounted->refused();
            }
            std::vector<std::string> options = {"--dir=" + (dir / "out").string(),
                                                "--save-session=" + (dir / "session.txt").string()};
            std::vector<std::string> launcher;
            if (c.shared) {
                fs::create_directories(dir / "out");
                fs::create_directories(dir / "other");
                ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
                ASSERT_EQ(::chown((dir / "out").c_str(), 0, nobody), 0);
                ASSERT_EQ(::chmod((dir / "out").c_str(), 02775), 0);
                ASSERT_EQ(::chown((dir / "other").c_str(), nobody, nobody), 0);
                launcher = {"/bin/sh", "-c", "umask 002 && exec \"$@\"", "sh"};
            }
            auto service = std::make_unique<test::RpcService>(dir.path(), options, launcher);
            ASSERT_TRUE(service->ready());
            const Json gid = service->result(
                "quarn.addUri",
                Json{Json{nginx.url("/f.bin")}, Json{{"out", "f.bin"}, {"max-download-limit", "256K"}}});
            auto status = [&](const char* key) {
                return service->result("quarn.tellStatus", Json{gid, Json{key}})[key].get<std::string>();
            };
            ASSERT_TRUE(test::waitFor([&] { return std::stoll(status("completedLength")) >= 512 * 1024; },
                                      std::chrono::seconds(60)));
            service->result("quarn.pause", Json{gid});
            ASSERT_TRUE(test::waitFor([&] { return status("status") == "paused"; }));
            c.meanwhile(dir.path());
            if (HasFatalFailure()) return;
            const std::string found = readFile(dir / "out/f.bin");
            if (c.restart) {
                EXPECT_EQ(service->stop().status, 0);
                service.reset();
                options.push_back("--input-file=" + (dir / "session.txt").string());
                service = std::make_unique<test::RpcService>(dir.path(), options, launcher);
                ASSERT_TRUE(service->ready());
            }
            const std::size_t asked = nginx.requests().size();
            if (c.moved) {
                service->result("quarn.unpause", Json{gid});
                ASSERT_TRUE(test::waitFor([&] { return status("status") == "active"; }));
                const Json moved = service->call("quarn.moveDownload", Json{gid, (dir / "moved").string()});
                EXPECT_EQ(moved.value("result", Json()), "OK") << moved.dump();
            }
            service->result("quarn.changeOption", Json{gid, Json{{"max-download-limit", "0"}}});
            if (!c.moved) service->result("quarn.unpause", Json{gid});
            EXPECT_TRUE(
                test::waitFor([&] { return status("status") == "complete"; }, std::chrono::seconds(60)));
            EXPECT_EQ(service->stop().status, 0);
            if (c.kept) {
                EXPECT_TRUE(readFile(dir / "out/f.bin") == found);
                EXPECT_TRUE(fs::exists(dir / "out/f.1.bin") && readFile(dir / "out/f.1.bin") == content);
                continue;
            }
            const fs::path at = dir / (c.moved ? "moved" : "out");
            EXPECT_TRUE(fs::exists(at / "f.bin") && readFile(at / "f.bin") == content);
            EXPECT_EQ(outputFileNames(at), std::vector<std::string>{"f.bin"});
            // A move while it runs drops what its connections had in flight: only the names tell.
            if (c.moved) {
                EXPECT_EQ(outputFileNames(dir / "out"), std::vector<std::string>{});
                continue;
            }
            // Only what was missing is asked for again.
            std::int64_t sent = 0;
            const auto requests = nginx.requests();
            for (std::size_t i = asked; i < requests.size(); ++i)
                if (requests[i].uri == "/f.bin") sent += requests[i].bytesSent;
            EXPECT_LT(sent, static_cast<std::int64_t>(content.size()) - 256 * 1024);
        }
}

// A run killed -9 while it writes, then the same command with "-c" (or the
// service killed -9, then started again on its session): the file it left is
// continued in place, asking only for what it lacks. Where no birth time
// tells files apart, a new file of the user's that got the deleted partial
// file's inode number is not taken for it: the mark the run set on its file
// is missing, so the user's file is kept untouched and the download goes to
// the next name (or ends 13 with renaming off).
TEST(HttpOutputFileTest, AKilledDownloadGoesOnOnlyInTheFileItLeft) {
    const std::string content = randomBytes(4 * 1024 * 1024, 83);
    const std::string users = randomBytes(3 * 1024 * 1024, 84);
    test::Nginx nginx(test::NginxConfig{.limitRate = "512k"});
    nginx.addFile("f.bin", content);
    struct Case {
        const char* name;
        bool service;   // the service, killed and started again, in place of a command line run
        bool replaced;  // the partial file deleted and a file of the user's made at once on its inode
        std::vector<std::string> options;  // of the run with "-c"
        int status;
    } cases[] = {
        {"the same command again", false, false, {}, 0},
        {"the user's new file on the partial file's inode", false, true, {}, 0},
        {"the user's new file on the partial file's inode, renaming off",
         false,
         true,
         {"--auto-file-renaming=false"},
         13},
        {"the service started again", true, false, {}, 0},
        {"the user's new file on the partial file's inode, the service started again", true, true, {}, 0},
    };
    for (const auto& disk : test::withAndWithoutBirthTimes())
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", on " + disk.name);
            // Where birth times tell the files apart, "-c" judges the user's file
            // as any file at the name that no row speaks for.
            if (c.replaced && !c.service && disk.mkfs.empty()) continue;
            test::TempDir dir;
            std::unique_ptr<test::LoopDisk> mounted;
            if (!disk.mkfs.empty()) {
                mounted =
                    std::make_unique<test::LoopDisk>(dir / "disk.img", dir / "out", disk.mkfs, "", "32M");
                if (!mounted->refused().empty()) GTEST_SKIP() << mounted->refused();
            }
            fs::create_directories(dir / "out");
            auto saved = [&] {
                auto row =
                    StateStore((dir / "state").string()).loadResumeByPath((dir / "out/f.bin").string());
                std::int64_t sum = 0;
                if (row)
                    for (const auto& [begin, end] : row->completedRanges) sum += end - begin;
                return sum;
            };
            std::vector<std::string> args = {"--no-conf",
                                             "--dir=out",
                                             "--state-dir=state",
                                             "--console-log-level=notice",
                                             "--max-tries=1",
                                             "--state-save-interval=1",
                                             "-s",
                                             "4",
                                             "-x",
                                             "4"};
            const fs::path session = dir / "session.txt";
            std::vector<std::string> serviceArgs = {"--dir=" + (dir / "out").string(),
                                                    "--save-session=" + session.string(),
                                                    "--save-session-interval=1", "--state-save-interval=1"};
            Json gid;
            if (c.service) {
                test::RpcService service(dir.path(), serviceArgs);
                ASSERT_TRUE(service.ready());
                gid = service.result(
                    "quarn.addUri",
                    Json{Json{nginx.url("/f.bin")}, Json{{"out", "f.bin"}, {"max-download-limit", "512K"}}});
                ASSERT_TRUE(test::waitFor(
                    [&] {
                        return saved() >= 1024 * 1024 &&
                               readFile(session).find(gid.get<std::string>()) != std::string::npos;
                    },
                    std::chrono::seconds(60)));
                ::kill(service.pid(), SIGKILL);
                EXPECT_EQ(service.stop().status, 128 + SIGKILL);
            } else {
                auto first = args;
                first.push_back("--max-download-limit=512K");
                first.push_back(nginx.url("/f.bin"));
                test::RunningProgram run(TOVRELL_BINARY, first, test::runInside(dir.path()));
                ASSERT_TRUE(test::waitFor([&] { return saved() >= 1024 * 1024; }, std::chrono::seconds(60)));
                run.signal(SIGKILL);
                EXPECT_EQ(run.wait().status, 128 + SIGKILL);
            }
            if (c.replaced) {
                const auto inode = [](const fs::path& p) {
                    struct stat st {};
                    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
                };
                const auto partial = inode(dir / "out/f.bin");
                fs::remove(dir / "out/f.bin");
                test::writeFile(dir / "out/f.bin", users);
                if (inode(dir / "out/f.bin") != partial) {
                    std::cout << "the new file did not get the deleted one's inode; row left out\n";
                    continue;
                }
            }
            const std::size_t asked = nginx.requests().size();
            std::string said;
            if (c.service) {
                serviceArgs.push_back("--input-file=" + session.string());
                test::RpcService service(dir.path(), serviceArgs);
                ASSERT_TRUE(service.ready());
                service.result("quarn.changeOption", Json{gid, Json{{"max-download-limit", "0"}}});
                EXPECT_TRUE(test::waitFor(
                    [&] {
                        return service.result("quarn.tellStatus", Json{gid, Json{"status"}})["status"] ==
                               "complete";
                    },
                    std::chrono::seconds(60)));
                const auto stopped = service.stop();
                said = stopped.out + stopped.err;
                EXPECT_EQ(stopped.status, c.status) << said;
            } else {
                args.push_back("-c");
                args.insert(args.end(), c.options.begin(), c.options.end());
                args.push_back(nginx.url("/f.bin"));
                const auto rerun = test::runProgram(TOVRELL_BINARY, args, test::runInside(dir.path()));
                said = rerun.out + rerun.err;
                EXPECT_EQ(rerun.status, c.status) << said;
            }
            if (c.replaced) {
                EXPECT_TRUE(readFile(dir / "out/f.bin") == users);
                EXPECT_NE(said.find("f.bin is not the file this download left there"), std::string::npos)
                    << said;
                if (c.status == 0) {
                    EXPECT_EQ(outputFileNames(dir / "out"), (std::vector<std::string>{"f.1.bin", "f.bin"}));
                    EXPECT_TRUE(readFile(dir / "out/f.1.bin") == content);
                } else {
                    EXPECT_EQ(outputFileNames(dir / "out"), std::vector<std::string>{"f.bin"});
                }
                continue;
            }
            EXPECT_EQ(outputFileNames(dir / "out"), std::vector<std::string>{"f.bin"});
            EXPECT_TRUE(readFile(dir / "out/f.bin") == content);
            // Only what was missing is asked for again.
            std::int64_t sent = 0;
            const auto requests = nginx.requests();
            for (std::size_t i = asked; i < requests.size(); ++i) sent += requests[i].bytesSent;
            EXPECT_LT(sent, static_cast<std::int64_t>(content.size()) - 512 * 1024);
        }
}

// A full disk while the file is allocated or written is exit status 9, as
// for the other kinds of download, whatever the "file-allocation".
TEST(HttpOutputFileTest, AFullDiskIsStatusNine) {
    test::TempDir dir;
    if (auto why = test::smallDiskRefused(dir / "probe"); !why.empty()) GTEST_SKIP() << why;
    test::Nginx nginx;
    const std::string content = randomBytes(1024 * 1024, 51);
    nginx.addFile("f.bin", content);
    for (const char* allocation : {"none", "trunc", "prealloc", "falloc"}) {
        SCOPED_TRACE(allocation);
        const fs::path out = dir / allocation / "out";
        const fs::path kept = dir / allocation / "kept";
        const std::size_t asked = nginx.requests().size();
        auto result = test::runOnSmallDisk(
            TOVRELL_BINARY,
            {"--no-conf", "--dir=" + out.string(), "--state-dir=" + (dir / allocation / "state").string(),
             "--console-log-level=notice", "--max-tries=1", "--file-allocation=" + std::string(allocation),
             nginx.url("/f.bin")},
            test::runInside(dir.path()), out, "256k", kept);
        ASSERT_NE(result.status, 99) << result.err;
        EXPECT_EQ(result.status, 9) << result.out << result.err;
        // Named relative to the working directory it is under.
        EXPECT_NE(
            (result.out + result.err).find(std::string(allocation) + "/out/f.bin: No space left on device"),
            std::string::npos)
            << result.out << result.err;
        // What stayed holds the server's bytes or nothing (zeros and holes), no others.
        const std::string left = fs::exists(kept / "f.bin") ? readFile(kept / "f.bin") : std::string();
        ASSERT_LE(left.size(), content.size());
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < left.size(); ++i) wrong += left[i] != content[i] && left[i] != '\0';
        EXPECT_EQ(wrong, 0u);
        // The run stopped at the failure: nothing was fetched again.
        auto requests = nginx.waitForRequests(asked + 1);
        std::int64_t sent = 0;
        for (std::size_t i = asked; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].uri, "/f.bin");
            sent += requests[i].bytesSent;
        }
        EXPECT_LE(sent, static_cast<std::int64_t>(content.size()));
    }
}

// A lock another program holds on the file "-c" would go on with is named as
// that program's, never as a download's; the file is left alone.
TEST(HttpOutputFileTest, AFileAnotherProgramLocksIsNamedAsSuch) {
    test::Nginx nginx;
    const std::string content = randomBytes(64 * 1024, 67);
    nginx.addFile("f.bin", content);
    struct Case {
        const char* name;
        int command;
        std::string reason;
    };
    const Case cases[] = {
        {"a process's read lock", F_SETLK,
         "f.bin is locked by another program (process " + std::to_string(::getpid()) + ")"},
        {"an open file's read lock", F_OFD_SETLK, "f.bin is locked by another program; saving to f.1.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::writeFile(dir / "f.bin", content.substr(0, 1000));
        const int fd = ::open((dir / "f.bin").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        struct flock lock {};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        ASSERT_EQ(::fcntl(fd, c.command, &lock), 0);
        auto result = test::runProgram(TOVRELL_BINARY,
                                       {"--no-conf", "--dir=.", "--state-dir=" + (dir / "state").string(),
                                        "--console-log-level=notice", "-c", nginx.url("/f.bin")},
                                       test::runInside(dir.path()));
        ::close(fd);
        const std::string said = result.out + result.err;
        EXPECT_EQ(result.status, 0) << said;
        EXPECT_NE(said.find(c.reason), std::string::npos) << said;
        EXPECT_EQ(said.find("another running download"), std::string::npos) << said;
        EXPECT_EQ(readFile(dir / "f.bin"), content.substr(0, 1000));
        EXPECT_TRUE(readFile(dir / "f.1.bin") == content);
    }
}

// Every message names a file one way: relative to the working directory when
// it is under it, never with a "./" that "--dir ." would give it.
TEST(HttpOutputFileTest, MessagesNameFilesRelativeToTheWorkingDirectory) {
    test::Nginx nginx;
    const std::string content = randomBytes(64 * 1024, 61);
    nginx.addFile("f.bin", content);
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::function<void(const fs::path&)> prepare;  // given the download directory
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"an unfinished download kept",
         {"--incomplete-suffix=.part"},
         [](const fs::path& d) { test::writeFile(d / "f.bin.part", "partial"); },
         0,
         ": f.bin.part is an unfinished download; run again with -c to resume it"},
        {"a name taken",
         {"--auto-file-renaming=false"},
         [](const fs::path& d) { test::writeFile(d / "f.bin", "mine"); },
         13,
         "f.bin already exists"},
        {"a directory in the way of the rename",
         {"--incomplete-suffix=.part", "--allow-overwrite=true"},
         [](const fs::path& d) {
             fs::create_directories(d / "f.bin");
             test::writeFile(d / "f.bin" / "inside", "x");
         },
         14,
         "Cannot rename f.bin.part to f.bin: "},
        {"a complete download", {}, [](const fs::path&) {}, 0, "Download complete: f.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        c.prepare(dir.path());
        auto result = runWithUsualOptions(dir, c.options, nginx.url("/f.bin"));
        const std::string said = result.out + result.err;
        EXPECT_EQ(result.status, c.status) << said;
        EXPECT_NE(said.find(c.message), std::string::npos) << said;
        EXPECT_EQ(said.find("./"), std::string::npos) << said;
    }
}

// -o naming a device (the usual /dev/null of a speed test) writes there as
// typed; a pipe, which cannot take pieces out of order, is refused. Neither
// ever gets a new file beside it. The device is a node of the test's own, so
// a run that makes a file beside it makes it in the test's directory.
TEST(HttpOutputFileTest, OutNamingADeviceWritesThereAndAPipeIsRefusedNeverAFileBeside) {
    test::Nginx nginx;
    const std::string content = randomBytes(3 * 1024 * 1024 + 11);
    nginx.addFile("f.bin", content);
    // Nothing can be read back from a device: a checksum is of the bytes written there.
    StreamDigest digest(digestByName("sha-256"));
    digest.update(content.data(), content.size());
    const std::string real = digest.finish();
    struct Case {
        const char* name;
        bool pipe;
        std::vector<std::string> options;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"device", false, {}, 0, "Download complete: sink"},
        {"device with a suffix", false, {"--incomplete-suffix=.part"}, 0, "Download complete: sink"},
        {"device with -c", false, {"-c"}, 0, "Download complete: sink"},
        {"device with renaming off", false, {"--auto-file-renaming=false"}, 0, "Download complete: sink"},
        {"device with the right checksum",
         false,
         {"--checksum=sha-256=" + real},
         0,
         "Download complete: sink"},
        {"device with a wrong checksum",
         false,
         {"--checksum=sha-256=" + std::string(64, '0')},
         32,
         "got " + real + " of the bytes written to sink"},
        {"pipe", true, {}, 16, "sink is a pipe or socket"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path sink = dir / "sink";
        if (c.pipe) {
            ASSERT_EQ(::mkfifo(sink.c_str(), 0600), 0);
        } else if (::mknod(sink.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
            GTEST_SKIP() << "no device nodes can be made here";
        }
        std::vector<std::string> options = {"-s4", "-k1M", "-o", "sink"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        auto result = runWithUsualOptions(dir, options, nginx.url("/f.bin"));
        const std::string said = result.out + result.err;
        EXPECT_EQ(result.status, c.status) << said;
        EXPECT_NE(said.find(c.message), std::string::npos) << said;
        std::vector<std::string> beside;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            if (entry.path().filename() != "state") beside.push_back(entry.path().filename().string());
        EXPECT_EQ(beside, std::vector<std::string>{"sink"});
        struct stat st {};
        ASSERT_EQ(::lstat(sink.c_str(), &st), 0);
        EXPECT_TRUE(c.pipe ? S_ISFIFO(st.st_mode) : S_ISCHR(st.st_mode));
    }
}

}  // namespace
}  // namespace quarn
