#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quarn::test {

// How a test starts a process of its own: in a process group of its own, and
// killed (SIGKILL) when the thread that started it ends, so that a test killed
// outright (a timeout, kill -9) leaves no peer behind. Fields are read in the
// child between fork and exec, where only system calls may run.
struct SpawnSpec {
    const char* path = nullptr;  // absolute
    char* const* argv = nullptr;
    char* const* envp = nullptr;  // null: ours
    const char* stdinPath = nullptr;
    const char* stdoutPath = nullptr;
    const char* stderrPath = nullptr;  // null: with stdout when that is set
    bool truncate = false;             // output files start empty, else are appended to
    const char* workingDirectory = nullptr;
};
// The child's pid; throws when it cannot be started (a missing program makes
// the child end with status 127).
pid_t spawnTied(const SpawnSpec& spec);
// Signals the process group of a child started by `spawnTied`.
void signalGroup(pid_t child, int signal);

// A process started by a test (a server it talks to). The destructor sends
// SIGTERM and reaps it, so a failing test never leaves the server behind.
class ChildProcess {
public:
    // Starts argv[0] (an absolute path) with the given arguments; standard
    // output and error go to `logPath` when it is not empty. Throws on failure.
    explicit ChildProcess(const std::vector<std::string>& argv, const std::string& logPath = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // True while the process has not ended.
    bool running();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short freeLoopbackPort();

// A TCP port held for a server of the test that binds with SO_REUSEADDR (nginx,
// the program's RPC listener, sshd). A port that is only free a moment ago can
// be handed to anyone before the server binds it: another test's server, or
// any program's outgoing connection. While this socket holds it (bound, not
// listening), the kernel hands it to no one else, and the server still binds it.
class ReservedPort {
public:
    ReservedPort();
    ~ReservedPort();
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;

    unsigned short port() const { return port_; }

private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

// Waits (bounded, generously) until the process itself listens on the port of
// `host` (dotted IPv4, or the wildcard), or the process ends. Returns whether
// it listens: a port that answers may be another process's, which took it first.
bool waitForPort(unsigned short port, ChildProcess& process, const std::string& host = "127.0.0.1");

}  // namespace quarn::test
