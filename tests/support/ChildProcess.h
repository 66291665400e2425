#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quarn::test {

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

// Waits (bounded, generously) until something accepts connections on the
// port of `host` (dotted IPv4), or the process ends. Returns whether the
// port answered.
bool waitForPort(unsigned short port, ChildProcess& process, const std::string& host = "127.0.0.1");

}  // namespace quarn::test
