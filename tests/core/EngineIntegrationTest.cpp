/*
 * Runs the built program as a child process inside a temporary directory and checks its exit
 * status, standard output and standard error. The cases cover start-up failures, skipped input
 * entries, queue order, shutdown conditions, signals and close-on-exec descriptors. how() makes
 * each run start in the fixture's directory, so relative names such as list.txt and session.txt
 * resolve there. service() builds arguments that keep a run alive, with RPC on a free loopback
 * port and no configuration file. Tests using a running program first wait until it catches the
 * signals they will send, so a signal cannot arrive while it still has its default action.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace quarn {
namespace {

class EngineIntegrationTest : public ::testing::Test {
protected:
    // Returns fresh run settings each call, so a test can change its copy, such as the input,
    // without affecting others.
    test::ProgramRun how() const { return test::runInside(dir.path()); }

    // A run that nothing ends but a signal or a shutdown condition.
    std::vector<std::string> service(std::vector<std::string> more = {}) const {
        // A new free port is picked on each call, so each service listens on its own port.
        std::vector<std::string> args{
            "--enable-rpc", "--rpc-listen-port=" + std::to_string(test::freeLoopbackPort()), "--no-conf"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    test::TempDir dir;
};

TEST_F(EngineIntegrationTest, StartUpFailuresEndWithTheirCode) {
    test::writeFile(dir / "list.txt", "ftp://127.0.0.1/a\n  split=2\ngopher://127.0.0.1/b\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string err;
        std::string out;
    } cases[] = {
        {"unsupported URI",
         {"ftp://user:pw@127.0.0.1/x"},
         28,
         "Exception caught: Unsupported URI: ftp://127.0.0.1/x\n",
         ""},
        {"unreadable input file",
         {"-i", "missing.txt"},
         28,
         "Exception caught: Cannot read input file missing.txt: No such file or directory\n",
         ""},
        {"unreadable torrent file",
         {"--torrent-file=missing.torrent"},
         15,
         "Exception caught: Cannot read missing.torrent: No such file or directory\n",
         ""},
        {"unreadable metalink file",
         {"--metalink-file=missing.meta4"},
         15,
         "Exception caught: Cannot read missing.meta4: No such file or directory\n",
         ""},
        // Named by file and line; a run with a skipped entry ends as a bad input file does.
        {"bad input entries are skipped",
         {"-i", "list.txt"},
         28,
         "",
         "Input file entry skipped: list.txt:3: Unsupported URI: gopher://127.0.0.1/b"},
    };
    // An empty expected output matches anything, since find of an empty string returns 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = test::runProgram(TOVRELL_BINARY, c.args, how());
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, c.err);
        EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
    }
}

TEST_F(EngineIntegrationTest, InputFileEntriesAfterABadOneAreStillRead) {
    test::writeFile(dir / "list.txt", "gopher://127.0.0.1/a\nftp://127.0.0.1/b\n");
    // "-" reads the list from standard input; the lambda, called at once, copies the default
    // settings and adds the file's text as that input.
    auto result = test::runProgram(TOVRELL_BINARY, {"-i", "-"}, [&] {
        auto run = how();
        run.input = test::readFile(dir / "list.txt");
        return run;
    }());
    // Both entries are unsupported, yet the second is still read and reported after the first is
    // skipped.
    EXPECT_EQ(result.status, 28);
    EXPECT_NE(
        result.out.find("Input file entry skipped: standard input:1: Unsupported URI: gopher://127.0.0.1/a"),
        std::string::npos);
    EXPECT_NE(
        result.out.find("Input file entry skipped: standard input:2: Unsupported URI: ftp://127.0.0.1/b"),
        std::string::npos);
}

// Paused downloads keep a command-line run from doing anything: it ends at
// once and its session file shows what start-up queued, in queue order, and
// then the entries it skipped.
TEST_F(EngineIntegrationTest, StartUpQueuesItsDownloadsInOrder) {
    // With --pause=true nothing is started, so these addresses are only recorded, never reached.
    const std::string a = "http://127.0.0.1:1/a", b = "http://127.0.0.1:1/b", c = "http://127.0.0.1:1/c";
    // The bad ftp line comes first; URI a follows with its own "out" option line.
    test::writeFile(dir / "list.txt", "ftp://127.0.0.1:1/bad\n" + a + "\n  out=x.bin\n");
    test::writeFile(dir / "list.meta4",
                    R"(<metalink xmlns="urn:ietf:params:xml:ns:metalink">)"
                    R"(<file name="m.bin"><url>http://127.0.0.1:1/m</url></file></metalink>)");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::vector<std::string>> downloads;  // the URIs of each, in queue order
        int status = 0;
    } cases[] = {
        {"URIs are mirrors of one download", {a, b, c}, {{a, b, c}}},
        {"force-sequential makes one download per URI", {"-Z", a, b, c}, {{a}, {b}, {c}}},
        // Skipped, and kept in the session file after the downloads so it is not lost.
        {"a bad input entry is skipped", {"-i", "list.txt", b}, {{a}, {b}, {"ftp://127.0.0.1:1/bad"}}, 28},
        {"Metalink downloads come before the URIs",
         {"--metalink-file=list.meta4", b},
         {{"http://127.0.0.1:1/m"}, {b}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Relative "session.txt" lands in the run's working directory, the fixture's temporary
        // directory, where it is read back below.
        std::vector<std::string> args{"--no-conf", "--pause=true", "--save-session=session.txt",
                                      "--state-dir=" + (dir / "state").string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto result = test::runProgram(TOVRELL_BINARY, args, how());
        EXPECT_EQ(result.status, c.status) << result.err;
        std::vector<std::vector<std::string>> downloads;
        std::istringstream session(test::readFile(dir / "session.txt"));
        // Each unindented line is one download, with its URIs separated by tabs, for example
        // "a\tb\tc" becomes {a, b, c}; indented lines hold its options and are skipped.
        for (std::string line; std::getline(session, line);) {
            if (line.empty() || line[0] == ' ') continue;
            downloads.emplace_back();
            std::istringstream uris(line);
            for (std::string uri; std::getline(uris, uri, '\t');) downloads.back().push_back(uri);
        }
        EXPECT_EQ(downloads, c.downloads);
    }
}

TEST_F(EngineIntegrationTest, ShutdownConditionsEndAService) {
    // The child exits at once and is reaped, so the service is given the pid of a process that has
    // already ended.
    pid_t ended = fork();
    if (ended == 0) _exit(0);
    ::waitpid(ended, nullptr, 0);
    auto byProcess =
        test::runProgram(TOVRELL_BINARY, service({"--stop-with-process=" + std::to_string(ended)}), how());
    EXPECT_EQ(byProcess.status, 0);
    EXPECT_NE(byProcess.out.find("Process " + std::to_string(ended) + " ended; shutting down"),
              std::string::npos);

    // A run that only a time condition can end, given through --stop.
    auto byTime = test::runProgram(TOVRELL_BINARY, service({"--stop=1"}), how());
    EXPECT_EQ(byTime.status, 0);
    EXPECT_NE(byTime.out.find("Shutting down"), std::string::npos);
}

TEST_F(EngineIntegrationTest, SignalsShutTheServiceDown) {
    struct Case {
        const char* name;
        std::vector<int> signals;
    } cases[] = {
        {"SIGINT", {SIGINT}},
        {"SIGTERM", {SIGTERM}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::RunningProgram program(TOVRELL_BINARY, service(), how());
        // Waiting for both handlers keeps a signal from arriving while it would still end the
        // process with its default action.
        ASSERT_TRUE(test::waitFor([&] { return program.catches(SIGINT) && program.catches(SIGTERM); }));
        for (int signal : c.signals) program.signal(signal);
        // A broken pipe must not end the process by itself.
        program.signal(SIGPIPE);
        auto result = program.wait();
        EXPECT_EQ(result.status, 0);
        EXPECT_NE(result.out.find("[notice] Shutting down"), std::string::npos) << result.out;
    }
}

// Descriptors above standard error that would survive an exec.
std::set<int> inheritable(const std::string& process) {
    // Reads the "flags:" line of each descriptor's fdinfo as an octal number and keeps the
    // descriptor when the O_CLOEXEC bit is clear.
    std::set<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + process + "/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        // Standard input, output and error are passed on to children on purpose, so they are not
        // counted.
        if (fd <= 2) continue;
        std::istringstream info(test::readFile("/proc/" + process + "/fdinfo/" + std::to_string(fd)));
        for (std::string line; std::getline(info, line);)
            if (line.rfind("flags:", 0) == 0 && !(std::stoul(line.substr(6), nullptr, 8) & O_CLOEXEC))
                found.insert(fd);
    }
    return found;
}

TEST_F(EngineIntegrationTest, EveryDescriptorOfTheServiceIsCloseOnExec) {
    test::RunningProgram program(TOVRELL_BINARY, service(), how());
    ASSERT_TRUE(test::waitFor([&] { return program.catches(SIGINT); }));
    // What the test process itself hands down is not the program's doing.
    auto ours = inheritable("self");
    std::set<int> leaked;
    for (int fd : inheritable(std::to_string(program.pid())))
        if (!ours.count(fd)) leaked.insert(fd);
    // gtest builds this message only on failure, when `leaked` is not empty, so dereferencing
    // begin() is then valid.
    EXPECT_TRUE(leaked.empty()) << "descriptor " << *leaked.begin() << " lacks close-on-exec";
    // Ends the service through its SIGINT handler, so a clean exit status can be checked as well.
    program.signal(SIGINT);
    EXPECT_EQ(program.wait().status, 0);
}

}  // namespace
}  // namespace quarn
