#include "support/ChildProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quarn::test {

namespace {

[[noreturn]] void childFails() {
    _exit(127);
}

void redirect(int fd, const char* path, int flags) {
    const int opened = ::open(path, flags | O_CLOEXEC, 0644);
    if (opened < 0 || ::dup2(opened, fd) < 0) childFails();
    ::close(opened);
}

}  // namespace

pid_t spawnTied(const SpawnSpec& spec) {
    const pid_t parent = ::getpid();
    const int outFlags = O_WRONLY | O_CREAT | (spec.truncate ? O_TRUNC : O_APPEND);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("cannot start ") + spec.path);
    if (pid == 0) {
        // Its own group, so that the whole of it can be signalled, and killed
        // with the thread that started it.
        ::setpgid(0, 0);
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) childFails();
        ::signal(SIGPIPE, SIG_DFL);
        if (spec.stdinPath) redirect(0, spec.stdinPath, O_RDONLY);
        if (spec.stdoutPath) redirect(1, spec.stdoutPath, outFlags);
        if (spec.stderrPath) {
            redirect(2, spec.stderrPath, outFlags);
        } else if (spec.stdoutPath && ::dup2(1, 2) < 0) {
            childFails();
        }
        if (spec.workingDirectory && ::chdir(spec.workingDirectory) != 0) childFails();
        ::execve(spec.path, spec.argv, spec.envp ? spec.envp : environ);
        childFails();
    }
    // Also here: the child may not have run yet when the caller signals the group.
    ::setpgid(pid, pid);
    return pid;
}

void signalGroup(pid_t child, int signal) {
    if (child <= 0) return;
    if (::kill(-child, signal) != 0) ::kill(child, signal);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& logPath) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    SpawnSpec spec;
    spec.path = args[0];
    spec.argv = args.data();
    if (!logPath.empty()) spec.stdoutPath = logPath.c_str();
    pid_ = spawnTied(spec);
}

ChildProcess::~ChildProcess() {
    if (reaped_ || pid_ <= 0) return;
    signalGroup(pid_, SIGTERM);
    int status = 0;
    // A server that ignores SIGTERM for long is killed outright.
    for (int i = 0; i < 500; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // What it started itself goes with it.
            ::kill(-pid_, SIGKILL);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    signalGroup(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
}

bool ChildProcess::running() {
    if (reaped_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
}

namespace {
sockaddr_in loopback(unsigned short port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}
}  // namespace

unsigned short freeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = loopback(0);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) close(fd);
        throw std::runtime_error("no free loopback port");
    }
    close(fd);
    return ntohs(addr.sin_port);
}

// The kernel never picks a port that a socket was bound to for another bind to
// port 0 or for an outgoing connection; a listener that sets SO_REUSEADDR may
// share it with a socket that does too and does not listen.
ReservedPort::ReservedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    auto addr = loopback(0);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd_ >= 0) close(fd_);
        throw std::runtime_error("no free loopback port");
    }
    port_ = ntohs(addr.sin_port);
}

ReservedPort::~ReservedPort() {
    close(fd_);
}

namespace {

// Whether `pid` holds a socket listening on `port` of `host` or of the
// wildcard, as its network namespace lists them.
bool listensOn(pid_t pid, unsigned short port, in_addr host) {
    const std::string proc = "/proc/" + std::to_string(pid);
    char ownAddress[16], anyAddress[16];
    std::snprintf(ownAddress, sizeof ownAddress, "%08X:%04X", host.s_addr, port);
    std::snprintf(anyAddress, sizeof anyAddress, "%08X:%04X", 0u, port);
    std::set<std::string> sockets;
    std::ifstream table(proc + "/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode;
        if (state == "0A" && (local == ownAddress || local == anyAddress))
            sockets.insert("socket:[" + inode + "]");
    }
    if (sockets.empty()) return false;
    std::error_code error;
    for (std::filesystem::directory_iterator it(proc + "/fd", error), end; !error && it != end;
         it.increment(error)) {
        const auto target = std::filesystem::read_symlink(it->path(), error);
        if (!error && sockets.contains(target.string())) return true;
        error.clear();
    }
    return false;
}

}  // namespace

bool waitForPort(unsigned short port, ChildProcess& process, const std::string& host) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
    while (std::chrono::steady_clock::now() < deadline) {
        if (listensOn(process.pid(), port, address)) return true;
        if (!process.running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace quarn::test
