#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <optional>

#include "core/Process.h"
#include "support/ChildProcess.h"
#include "support/Nginx.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::waitFor;

// The process whose command line holds `marker`, other than ourselves.
std::optional<pid_t> findProcess(const std::string& marker) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string cmdline{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        pid_t pid = std::stoi(name);
        if (pid != getpid() && cmdline.find(marker) != std::string::npos) return pid;
    }
    return std::nullopt;
}

TEST(DaemonIntegrationTest, LauncherReturnsAtOnceAndTheDetachedCopyRunsOn) {
    TempDir dir;
    test::ChildProcess watched({"/usr/bin/sleep", "60"});
    auto session = dir / "session.txt";
    test::ProgramRun how;
    how.env = {{"HOME", dir.path().string()}, {"XDG_CONFIG_HOME", std::nullopt}};
    how.workingDirectory = dir.path();
    // RPC on keeps the copy alive without downloads; it ends with the watched process.
    auto launcher = test::runProgram(
        TOVRELL_BINARY,
        {"--daemon", "--no-conf", "--enable-rpc=true",
         "--rpc-listen-port=" + std::to_string(test::freeLoopbackPort()),
         "--stop-with-process=" + std::to_string(watched.pid()), "--save-session=" + session.string()},
        how);
    EXPECT_EQ(launcher.status, 0);
    // The copy's start-up messages reach the launcher's terminal; later ones do not.
    EXPECT_NE(launcher.out.find("RPC: listening on 127.0.0.1"), std::string::npos) << launcher.out;
    EXPECT_EQ(launcher.out.find("Shutting down"), std::string::npos) << launcher.out;
    EXPECT_EQ(launcher.err, "");

    std::optional<pid_t> copy;
    ASSERT_TRUE(
        waitFor([&] { return (copy = findProcess("--save-session=" + session.string())).has_value(); }));
    EXPECT_EQ(getsid(*copy), *copy);
    EXPECT_FALSE(fs::exists(session)) << "the copy ended before the watched process";

    ::kill(watched.pid(), SIGKILL);
    EXPECT_TRUE(waitFor([&] { return !processAlive(*copy); }));
    EXPECT_TRUE(fs::exists(session)) << "the copy did not shut down in order";
}

// Another program on 127.0.0.1 of the port would answer every call meant
// for the service (the README's curl goes there): the run ends with 1 and
// names the address, in the foreground and as a daemon's launcher alike.
TEST(DaemonIntegrationTest, AServiceEndsWhenItsLoopbackAddressIsTaken) {
    TempDir dir;
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string port = std::to_string(taken.local_endpoint().port());
    for (const bool daemon : {false, true}) {
        SCOPED_TRACE(daemon ? "daemon" : "foreground");
        std::vector<std::string> arguments{"--no-conf", "--enable-rpc=true", "--rpc-listen-port=" + port,
                                           "--stop=30"};
        if (daemon) arguments.insert(arguments.begin(), "--daemon");
        auto run = test::runProgram(TOVRELL_BINARY, arguments, test::runInside(dir.path()));
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_NE(run.err.find("RPC: cannot listen on port " + port + ": Address already in use (127.0.0.1)"),
                  std::string::npos)
            << run.err;
    }
}

// Process substitution hands the program a pipe that only the launching
// process has: what the launcher read from it reaches the detached copy,
// for the configuration file and the input file alike, and the downloads
// they name are done.
TEST(DaemonIntegrationTest, PipesForTheConfigurationAndInputFileReachTheDetachedCopy) {
    test::Nginx nginx;
    nginx.addFile("a.txt", "FROM A\n");
    struct Case {
        const char* name;
        // Run by bash with the program as $0, the download directory as $1 and the URL as $2.
        const char* script;
    } cases[] = {
        {"configuration", R"("$0" --daemon --log="$1.log" --conf-path=<(printf 'dir=%s\n' "$1") "$2")"},
        {"input file", R"("$0" --daemon --log="$1.log" --dir="$1" -i <(printf '%s\n' "$2"))"},
        {"both",
         R"("$0" --daemon --log="$1.log" --conf-path=<(printf 'dir=%s\n' "$1") -i <(printf '%s\n' "$2"))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path downloads = dir / "downloads";
        auto launcher = test::runProgram(
            "/bin/bash", {"-c", c.script, TOVRELL_BINARY, downloads.string(), nginx.url("/a.txt")},
            test::runInside(dir.path()));
        EXPECT_EQ(launcher.status, 0) << launcher.out << launcher.err;
        EXPECT_TRUE(waitFor([&] { return test::readFile(downloads / "a.txt") == "FROM A\n"; }))
            << launcher.out << launcher.err << test::readFile(dir / "downloads.log");
        // Its work done, the copy ends.
        EXPECT_TRUE(waitFor([&] { return !findProcess(downloads.string() + ".log").has_value(); }));
    }
}

}  // namespace
}  // namespace quarn
