#include "core/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace quarn {
namespace {

constexpr const char* daemonMark = "TOVRELL_DAEMON";

// posix_spawn's attribute and file-action objects, released on every path.
class SpawnSetup {
public:
    // `keepStdio`: the child shares our standard input, output and error.
    explicit SpawnSetup(bool keepStdio = false) {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
        // Our own signal handling (an ignored SIGPIPE, a blocked mask) must not
        // reach a program that knows nothing of it.
        sigset_t signals;
        sigfillset(&signals);
        posix_spawnattr_setsigdefault(&attr, &signals);
        sigemptyset(&signals);
        posix_spawnattr_setsigmask(&attr, &signals);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        if (!keepStdio) {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
        }
    }
    // Libraries open descriptors without close-on-exec; none may leak. `keep`
    // becomes descriptor 3 when it is not negative, `more` (each above 9)
    // descriptors 4 and on.
    void closeDescriptors(int keep = -1, const std::vector<int>& more = {}) {
        if (keep >= 0) posix_spawn_file_actions_adddup2(&actions, keep, 3);
        for (std::size_t i = 0; i < more.size(); ++i)
            posix_spawn_file_actions_adddup2(&actions, more[i], static_cast<int>(4 + i));
        posix_spawn_file_actions_addclosefrom_np(&actions, keep >= 0 ? static_cast<int>(4 + more.size()) : 3);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
};

std::optional<pid_t> spawn(const std::string& program, const std::vector<std::string>& argv, bool searchPath,
                           SpawnSetup&& setup = SpawnSetup()) {
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (const auto& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    pid_t pid = 0;
    int rc = searchPath
                 ? posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, pointers.data(), environ)
                 : posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, pointers.data(), environ);
    if (rc != 0) return std::nullopt;
    return pid;
}

// Collects the child's exit status off the event loop, so a hook that ends
// never stays behind as a zombie and no other child's status is taken.
void reapLater(pid_t pid) {
    try {
        std::thread([pid] {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread the child is collected by init once we exit.
    }
}

std::vector<std::string> ownArguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < raw.size()) {
        std::size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        arguments.emplace_back(raw, start, end - start);
        start = end + 1;
    }
    return arguments;
}

// The options whose streams the launcher hands over, and the environment
// variable that tells the copy the descriptor of each.
struct HandOver {
    std::string_view option;
    const char* variable;
};
constexpr HandOver kHandOvers[] = {{"conf-path", "TOVRELL_DAEMON_CONF_PATH"},
                                   {"input-file", "TOVRELL_DAEMON_INPUT_FILE"}};

// In the launcher: what it read from streams, by option.
std::vector<std::pair<std::string, std::string>> toHandOver;

// In the copy: what the launcher handed over, taken once, before the mark
// goes; the variables and descriptors go with it, so no hook meets them.
struct HandedOver {
    bool copy = false;
    std::vector<std::pair<std::string, std::string>> texts;

    HandedOver() {
        copy = std::getenv(daemonMark) != nullptr;
        for (const HandOver& handOver : kHandOvers) {
            const char* value = std::getenv(handOver.variable);
            if (!value) continue;
            const std::string number = value;
            unsetenv(handOver.variable);
            if (!copy || number.empty() || number.find_first_not_of("0123456789") != std::string::npos ||
                number.size() > 4)
                continue;
            const int fd = std::stoi(number);
            std::string text;
            char buffer[65536];
            ssize_t n;
            for (off_t at = 0;; at += n) {
                n = ::pread(fd, buffer, sizeof buffer, at);
                if (n < 0 && errno == EINTR) {
                    n = 0;
                    continue;
                }
                if (n <= 0) break;
                text.append(buffer, static_cast<std::size_t>(n));
            }
            ::close(fd);
            // Unreadable, it is read as the copy would read the file itself, and fails the same way.
            if (n == 0) texts.emplace_back(handOver.option, std::move(text));
        }
    }
};

HandedOver& handedOver() {
    static HandedOver handed;
    return handed;
}

// A sealed memfd holding `text` at a descriptor above 9 (so that the spawn's
// moves onto 3 and up never overwrite it); -1 on failure.
int memoryFileOf(const std::string& text) {
    const int made = ::memfd_create("tovrell-handover", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (made < 0) return -1;
    const int fd = ::fcntl(made, F_DUPFD_CLOEXEC, 10);
    ::close(made);
    if (fd < 0) return -1;
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    return fd;
}

// In the daemon copy: the pipe on which it tells the launching process that
// start-up went well; -1 elsewhere and once told.
int startupReport = -1;
// The byte that reports a start-up without faults; any other byte is the
// launcher's exit status.
constexpr char kStartedReport = 'R';

// The launching process: waits until the copy has started or has ended, and
// ends with the status the copy reports or its exit status. Before the copy reports, it
// writes to our standard output and error, so its start-up errors are seen.
[[noreturn]] void awaitCopy(pid_t pid, int report) {
    char byte = 0;
    ssize_t n;
    while ((n = ::read(report, &byte, 1)) < 0 && errno == EINTR) {
    }
    std::fflush(nullptr);
    if (n == 1) _exit(byte == kStartedReport ? 0 : static_cast<unsigned char>(byte));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) _exit(1);
    }
    if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
    _exit(128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0));
}

}  // namespace

std::optional<pid_t> startDetached(const std::string& command, const std::vector<std::string>& arguments) {
    if (command.empty()) return std::nullopt;
    std::vector<std::string> argv;
    argv.reserve(arguments.size() + 1);
    argv.push_back(command);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    SpawnSetup setup;
    setup.closeDescriptors();
    auto pid = spawn(command, argv, true, std::move(setup));
    if (pid) reapLater(*pid);
    return pid;
}

bool runProcess(const std::string& command, const std::vector<std::string>& arguments) {
    return startDetached(command, arguments).has_value();
}

void handOverToDaemon(std::string_view option, std::string text) {
    for (auto& [name, kept] : toHandOver)
        if (name == option) {
            kept = std::move(text);
            return;
        }
    toHandOver.emplace_back(option, std::move(text));
}

std::optional<std::string> handedOverByLauncher(std::string_view option) {
    for (const auto& [name, text] : handedOver().texts)
        if (name == option) return text;
    return std::nullopt;
}

bool isDaemonCopy() {
    return handedOver().copy;
}

bool daemonize() {
    // Taken before the mark goes.
    handedOver();
    if (const char* mark = std::getenv(daemonMark)) {
        // "3" when a launching process waits for our report there.
        if (std::string_view(mark) == "3" && ::fcntl(3, F_SETFD, FD_CLOEXEC) == 0) startupReport = 3;
        unsetenv(daemonMark);
        return true;
    }
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return false;
    auto arguments = ownArguments();
    if (arguments.empty()) return false;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    // Moving a descriptor onto itself would keep its close-on-exec flag.
    if (fds[1] == 3) {
        int moved = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 4);
        ::close(fds[1]);
        if (moved < 0) {
            ::close(fds[0]);
            return false;
        }
        fds[1] = moved;
    }
    std::vector<int> handed;
    for (const HandOver& handOver : kHandOvers)
        for (const auto& [option, text] : toHandOver) {
            if (option != handOver.option) continue;
            const int fd = memoryFileOf(text);
            if (fd < 0) {
                for (const HandOver& set : kHandOvers) unsetenv(set.variable);
                for (int made : handed) ::close(made);
                ::close(fds[0]);
                ::close(fds[1]);
                return false;
            }
            setenv(handOver.variable, std::to_string(4 + handed.size()).c_str(), 1);
            handed.push_back(fd);
        }
    SpawnSetup setup(true);
    setup.closeDescriptors(fds[1], handed);
    setenv(daemonMark, "3", 1);
    std::fflush(nullptr);
    auto pid = spawn(self.string(), arguments, false, std::move(setup));
    unsetenv(daemonMark);
    for (const HandOver& handOver : kHandOvers) unsetenv(handOver.variable);
    for (int fd : handed) ::close(fd);
    ::close(fds[1]);
    if (!pid) {
        ::close(fds[0]);
        return false;
    }
    awaitCopy(*pid, fds[0]);
}

void daemonStarted(int launcherStatus) {
    if (startupReport < 0) return;
    // Off the terminal first: the launcher's caller goes on as soon as it ends.
    std::fflush(nullptr);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
        if (null > 2) ::close(null);
    }
    char ready = launcherStatus == 0 ? kStartedReport : static_cast<char>(launcherStatus & 0x7F);
    while (::write(startupReport, &ready, 1) < 0 && errno == EINTR) {
    }
    ::close(startupReport);
    startupReport = -1;
}

bool processAlive(std::int64_t pid) {
    // kill() with 0 or a negative id would address process groups.
    if (pid <= 0 || pid > INT_MAX) return false;
    if (kill(static_cast<pid_t>(pid), 0) != 0) return errno == EPERM;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return true;
    char state = stat[close + 2];
    return state != 'Z' && state != 'X';
}

}  // namespace quarn
