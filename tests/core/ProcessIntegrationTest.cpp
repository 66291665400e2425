/*
 * Starts real child processes through core/Process.h and inspects them via /proc. runProcess must
 * hand its arguments straight to the program and report programs that cannot start. startDetached
 * must give the child its own session, /dev/null on descriptors 0 to 2 and none of the parent's
 * descriptors, and the child must be reaped without the test waiting on it. daemonize and
 * processAlive are checked as well. The helper scripts write to a temporary name and then rename
 * it, so the waitFor polls never read a half-written file.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/Process.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

// posix_spawnp takes the environment as an argument, so the process environment is declared here
// to pass through.
extern char** environ;

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::waitFor;
using test::writeFile;

// A script that stores its arguments (after the first, the output path) as
// NUL-terminated texts, renaming the file into place so readers see it whole.
fs::path argvRecorder(const TempDir& dir) {
    auto script = dir / "record.sh";
    writeFile(script,
              "#!/bin/sh\n"
              "out=\"$1\"; shift\n"
              "printf '%s\\0' \"$@\" > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

// Splits on NUL terminators; text after the last NUL is dropped. The recorder ends every argument
// with one, so "a\0\0" gives {"a", ""}, keeping empty arguments.
std::vector<std::string> splitNul(const std::string& raw) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1)
        parts.emplace_back(raw, start, end - start);
    return parts;
}

// A zombie still has its /proc entry, so this is true only once the process has been reaped.
bool gone(pid_t pid) {
    return !fs::exists("/proc/" + std::to_string(pid));
}

// Started with posix_spawnp rather than through core/Process.h, so the test itself must reap it;
// returns -1 if it cannot start.
pid_t spawnSleep() {
    pid_t pid = 0;
    char arg0[] = "sleep", arg1[] = "30";
    char* argv[] = {arg0, arg1, nullptr};
    if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) return -1;
    return pid;
}

TEST(ProcessTest, ArgumentsReachTheProgramWithoutShellInterpretation) {
    TempDir dir;
    auto out = dir / "argv";
    auto trap = dir / "pwned";
    // The empty argument and the shell metacharacters must arrive unchanged; if a shell
    // interpreted them, either command substitution would create the trap file.
    std::vector<std::string> arguments = {
        out.string(),
        "00ab00ab00ab00ab",
        "0",
        "",
        "/tmp/My Files/a b;$(touch " + trap.string() + ")`touch " + trap.string() + "`|*?\"'\\ > x",
    };
    ASSERT_TRUE(runProcess(argvRecorder(dir).string(), arguments));
    ASSERT_TRUE(waitFor([&] { return fs::exists(out); }));
    // The recorder shifts off its first argument, the output path, so only the rest are expected
    // back.
    std::vector<std::string> expected(arguments.begin() + 1, arguments.end());
    EXPECT_EQ(splitNul(readFile(out)), expected);
    EXPECT_FALSE(fs::exists(trap));
}

TEST(ProcessTest, ChildIsDetachedWithNothingOfOursAndIsReaped) {
    TempDir dir;
    auto ours = dir / "ours";
    writeFile(ours, "x");
    // A descriptor without close-on-exec, as libraries sometimes leave them.
    int leaked = ::open(ours.c_str(), O_RDONLY);
    ASSERT_GE(leaked, 3);
    // The leaked descriptor is still open during the start, so the child inherits it unless
    // starting it closes such descriptors.
    auto pid = startDetached("sleep", {"30"});
    ::close(leaked);
    ASSERT_TRUE(pid);
    auto fds = fs::path("/proc") / std::to_string(*pid) / "fd";

    // The program may already have opened files of its own; none may be ours.
    // A file the program opens and closes at once may vanish between listing and reading.
    for (const auto& entry : fs::directory_iterator(fds)) {
        std::error_code gone;
        auto target = fs::read_symlink(entry.path(), gone);
        if (!gone) {
            EXPECT_NE(target, ours);
        }
    }
    for (const char* standard : {"0", "1", "2"}) EXPECT_EQ(fs::read_symlink(fds / standard), "/dev/null");
    // The child's session id equal to its pid means it leads a session of its own.
    EXPECT_EQ(getsid(*pid), *pid);

    ::kill(*pid, SIGKILL);
    // The test never calls waitpid on this pid, so its disappearance shows that the process code
    // reaps the child itself.
    EXPECT_TRUE(waitFor([&] { return gone(*pid); })) << "the ended child stays a zombie";
}

TEST(ProcessTest, ShortLivedChildIsReaped) {
    auto pid = startDetached("true", {});
    ASSERT_TRUE(pid);
    EXPECT_TRUE(waitFor([&] { return gone(*pid); }));
}

TEST(ProcessTest, ProgramsThatCannotStartAreReported) {
    TempDir dir;
    auto notExecutable = dir / "plain.sh";
    writeFile(notExecutable, "#!/bin/sh\n");
    // An empty command, a missing path, a name not found on PATH, a file without execute
    // permission and a directory must each be reported as failing.
    for (const std::string& command :
         {std::string(), (dir / "missing").string(), std::string("no-such-program-x7"),
          notExecutable.string(), dir.path().string()}) {
        SCOPED_TRACE(command);
        EXPECT_FALSE(runProcess(command, {"a"}));
    }
}

TEST(ProcessTest, DaemonCopyRemovesItsMarkSoHooksNeverSeeIt) {
    TempDir dir;
    auto script = dir / "env.sh";
    writeFile(script, "#!/bin/sh\nenv > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n");
    fs::permissions(script, fs::perms::owner_all);
    ::setenv("TOVRELL_DAEMON", "1", 1);
    ASSERT_TRUE(daemonize());  // the relaunched copy goes on
    EXPECT_EQ(std::getenv("TOVRELL_DAEMON"), nullptr);
    auto out = dir / "env";
    ASSERT_TRUE(runProcess(script.string(), {out.string()}));
    ASSERT_TRUE(waitFor([&] { return fs::exists(out); }));
    auto env = readFile(out);
    EXPECT_NE(env.find("PATH="), std::string::npos);
    EXPECT_EQ(env.find("TOVRELL_DAEMON"), std::string::npos);
}

TEST(ProcessTest, ProcessAlive) {
    EXPECT_TRUE(processAlive(getpid()));
    EXPECT_TRUE(processAlive(1));  // exists; may be protected from us
    // For kill, 0 and -1 mean a group of processes rather than one, so neither may count as a live
    // process.
    EXPECT_FALSE(processAlive(0));
    EXPECT_FALSE(processAlive(-1));

    pid_t child = spawnSleep();
    ASSERT_GT(child, 0);
    EXPECT_TRUE(processAlive(child));
    ::kill(child, SIGKILL);
    // Ended but not yet collected: a zombie counts as ended.
    EXPECT_TRUE(waitFor([&] { return !processAlive(child); }));
    // Once reaped, the pid names no process at all, and it must still report false.
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(processAlive(child));
}

}  // namespace
}  // namespace quarn
