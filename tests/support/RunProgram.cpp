/*
 * Starts programs as children whose stdin, stdout and stderr are files in a private temporary
 * directory, with the parent's environment plus overrides. RunningProgram owns the child until
 * wait() reaps it, and otherwise kills its process group on destruction. waitWithin adds a
 * watchdog thread, and runProgram starts a program and then waits for it. terminalCommand and
 * screenLines build a quoted shell command for a terminal recording and replay its carriage
 * returns and erase sequences into the lines a screen would show.
 */
#include "support/RunProgram.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

// Declared so the constructor can copy the parent's environment.
extern char** environ;

namespace quarn::test {

RunningProgram::RunningProgram(const std::string& program, const std::vector<std::string>& arguments,
                               const ProgramRun& run)
    : dir_(std::make_unique<TempDir>()) {
    // Files, not pipes: nothing can block however much the program writes.
    TempDir& dir = *dir_;
    writeFile(dir / "in", run.input);

    // The map sorts variables by name and lets overrides replace inherited values. Entries without
    // '=' are dropped.
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        auto equals = text.find('=');
        if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    // A value of nullopt removes the variable. runInside uses this to unset XDG_CONFIG_HOME.
    for (const auto& [name, value] : run.env) {
        if (value)
            variables[name] = *value;
        else
            variables.erase(name);
    }
    std::vector<std::string> envTexts;
    for (const auto& [name, value] : variables) envTexts.push_back(name + "=" + value);
    std::vector<char*> envp;
    // These pointers point into `envTexts`, which must stay unchanged until spawnTied has run.
    for (auto& text : envTexts) envp.push_back(text.data());
    envp.push_back(nullptr);

    // The program path also becomes argv[0].
    std::vector<std::string> argTexts{program};
    argTexts.insert(argTexts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : argTexts) argv.push_back(text.data());
    argv.push_back(nullptr);

    // These strings are named locals because `spec` keeps only their c_str() pointers.
    const std::string inPath = (dir / "in").string(), outPath = (dir / "out").string(),
                      errPath = (dir / "err").string(), cwd = run.workingDirectory.string();
    SpawnSpec spec;
    spec.path = program.c_str();
    spec.argv = argv.data();
    spec.envp = envp.data();
    spec.stdinPath = inPath.c_str();
    spec.stdoutPath = outPath.c_str();
    spec.stderrPath = errPath.c_str();
    spec.truncate = true;
    // An empty working directory leaves the field unset.
    if (!cwd.empty()) spec.workingDirectory = cwd.c_str();
    pid_ = spawnTied(spec);
}

// A child that was never waited for is killed with its whole group, then reaped.
RunningProgram::~RunningProgram() {
    if (!waited_) {
        signalGroup(pid_, SIGKILL);
        wait();
    }
}

// SigCgt is a hexadecimal mask with bit signal-1 set for each caught signal, so SIGTERM (15) is
// bit 14, mask 0x4000. If the line is missing, the result is false.
bool RunningProgram::catches(int signal) const {
    std::istringstream status(readFile("/proc/" + std::to_string(pid_) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
    return false;
}

void RunningProgram::signal(int signal) const {
    ::kill(pid_, signal);
}

// WNOWAIT leaves the child unreaped so wait() can still collect its status. `info` is zeroed
// because si_pid stays 0 while the child runs.
bool RunningProgram::ended() const {
    if (waited_) return true;
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
}

// Retries after EINTR. A signal death is reported as 128 plus the signal, so SIGKILL gives 137.
// The output files are read only after the child has ended.
ProgramResult RunningProgram::wait() {
    int wstatus = 0;
    while (waitpid(pid_, &wstatus, 0) < 0)
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    waited_ = true;
    ProgramResult result;
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    result.out = readFile(*dir_ / "out");
    result.err = readFile(*dir_ / "err");
    return result;
}

// The watcher runs `during` first, so the bound counts from when it returns. On overrun, only the
// main pid gets SIGKILL, and wait() then returns with `overran` set.
ProgramResult RunningProgram::waitWithin(std::chrono::steady_clock::duration bound,
                                         const std::function<void()>& during) {
    std::atomic<bool> ended{false};
    std::atomic<bool> overran{false};
    std::thread watcher([&] {
        if (during) during();
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!ended && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!ended) {
            overran = true;
            signal(SIGKILL);
        }
    });
    auto result = wait();
    ended = true;
    watcher.join();
    result.overran = overran;
    return result;
}

// The temporary is destroyed after wait(), so its destructor kills nothing.
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const ProgramRun& run) {
    return RunningProgram(program, arguments, run).wait();
}

ProgramRun runInside(const std::filesystem::path& home) {
    ProgramRun run;
    run.env = {{"HOME", home.string()}, {"XDG_CONFIG_HOME", std::nullopt}};
    run.workingDirectory = home;
    return run;
}

namespace {

// Each single quote closes the quoting, adds an escaped quote and reopens it, so it's becomes
// 'it'\''s'.
std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

std::vector<std::string> terminalCommand(const std::string& program,
                                         const std::vector<std::string>& arguments,
                                         const std::string& typescript) {
    std::string command = shellQuote(program);
    for (const auto& argument : arguments) command += " " + shellQuote(argument);
    return {"-q", "-e", "-f", "-c", command, typescript};
}

// A carriage return moves back to column 0 and later characters overwrite, so "ab\rX" shows "Xb",
// while ESC[K cuts the line at the cursor. CRLF counts as one newline, and a final empty line is
// dropped.
std::vector<std::string> screenLines(const std::string& output) {
    std::vector<std::string> lines(1);
    std::size_t column = 0;
    for (std::size_t i = 0; i < output.size(); ++i) {
        char c = output[i];
        if (c == '\r' && i + 1 < output.size() && output[i + 1] == '\n') continue;  // the pty's line end
        if (output.compare(i, 3, "\x1b[K") == 0) {  // erase to the end of the line
            lines.back().resize(std::min(column, lines.back().size()));
            i += 2;
        } else if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            lines.emplace_back();
            column = 0;
        } else {
            std::string& line = lines.back();
            if (column < line.size())
                line[column] = c;
            else
                line += c;
            ++column;
        }
    }
    if (lines.back().empty()) lines.pop_back();
    return lines;
}

}  // namespace quarn::test
