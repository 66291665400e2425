#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/ChildProcess.h"
#include "support/NetworkNamespace.h"
#include "support/RpcService.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace quarn::test {
namespace {

// Whether the process is gone (or only a zombie nobody reaped yet).
bool ended(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/stat");
    std::string pidText, name, state;
    if (!(status >> pidText >> name >> state)) return true;
    return state == "Z" || state == "X";
}

// A test process killed outright (a ctest timeout, kill -9) takes the peers it
// started with it, whichever way it started them.
TEST(PeerLifetimeTest, PeersDieWithTheTestThatStartedThem) {
    struct Case {
        const char* name;
        bool running;  // RunningProgram, else ChildProcess
    };
    const Case cases[] = {{"server", false}, {"program", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int pipe[2];
        ASSERT_EQ(::pipe(pipe), 0);
        const pid_t owner = ::fork();
        ASSERT_GE(owner, 0);
        if (owner == 0) {
            ::close(pipe[0]);
            pid_t peer = -1;
            if (c.running) {
                static RunningProgram program("/bin/sleep", {"600"}, {});
                peer = program.pid();
            } else {
                static ChildProcess process({"/bin/sleep", "600"});
                peer = process.pid();
            }
            (void)!::write(pipe[1], &peer, sizeof peer);
            ::pause();
            ::_exit(0);
        }
        ::close(pipe[1]);
        pid_t peer = -1;
        ASSERT_EQ(::read(pipe[0], &peer, sizeof peer), static_cast<ssize_t>(sizeof peer));
        ::close(pipe[0]);
        ASSERT_FALSE(ended(peer));
        ::kill(owner, SIGKILL);
        ::waitpid(owner, nullptr, 0);
        EXPECT_TRUE(waitFor([&] { return ended(peer); }, std::chrono::seconds(30)))
            << "the peer outlived the test that started it";
        if (!ended(peer)) ::kill(peer, SIGKILL);
    }
}

// Namespaces left by a test process that was killed are removed by the next
// one, with what still runs in them; those of a live process stay.
TEST(PeerLifetimeTest, NamespacesOfADeadTestAreSwept) {
    if (::geteuid() != 0 || !std::filesystem::exists("/usr/sbin/ip"))
        GTEST_SKIP() << "network namespaces need root and the package iproute2";
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::string orphan = "tovrell-member-" + std::to_string(gone) + "-0";
    const std::string live = "tovrell-member-" + std::to_string(::getpid()) + "-999";
    for (const auto& name : {orphan, live})
        ASSERT_EQ(runProgram("/usr/sbin/ip", {"netns", "add", name}).status, 0);
    RunningProgram stray("/usr/sbin/ip", {"netns", "exec", orphan, "/bin/sleep", "600"}, {});
    ASSERT_TRUE(waitFor([&] { return !runProgram("/usr/sbin/ip", {"netns", "pids", orphan}).out.empty(); }));

    // Another test process starting now may sweep it first: either way it goes.
    sweepOrphanNamespaces();
    EXPECT_FALSE(std::filesystem::exists("/run/netns/" + orphan));
    EXPECT_TRUE(std::filesystem::exists("/run/netns/" + live));
    EXPECT_EQ(stray.wait().status, 128 + SIGKILL);
    runProgram("/usr/sbin/ip", {"netns", "del", live});
    runProgram("/usr/sbin/ip", {"netns", "del", orphan});
}

// A service that never answers (here it listens on another port) is ended
// with signals when the test is done with it, instead of being waited on.
TEST(PeerLifetimeTest, AServiceThatNeverAnswersIsEndedNotWaitedFor) {
    TempDir dir;
    RpcService service(dir.path(), {"--rpc-listen-port=" + std::to_string(freeLoopbackPort())});
    EXPECT_FALSE(service.ready());
    // Returns: a wait for good would end only at the suite's time limit.
    service.stop();
}

}  // namespace
}  // namespace quarn::test
