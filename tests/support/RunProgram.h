#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarn::test {

class TempDir;

struct ProgramRun {
    // Environment changes on top of ours: a value sets the variable, no value removes it.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string input;                       // standard input
    std::filesystem::path workingDirectory;  // empty: ours
};

// A run inside `home`: it is HOME and the working directory, and XDG_CONFIG_HOME is unset, so no
// configuration of the user's reaches the program.
ProgramRun runInside(const std::filesystem::path& home);

struct ProgramResult {
    int status = -1;  // exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
    bool overran = false;  // killed by waitWithin for not ending within its bound
};

// A started program that the test can signal before it waits for its end.
class RunningProgram {
public:
    RunningProgram(const std::string& program, const std::vector<std::string>& arguments,
                   const ProgramRun& run);
    // Waits for the end when the test did not.
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    pid_t pid() const { return pid_; }
    // Whether the program has installed a handler for the signal by now.
    bool catches(int signal) const;
    void signal(int signal) const;
    // Whether it has ended; it stays to be waited for.
    bool ended() const;
    // Waits for the end and collects what it wrote.
    ProgramResult wait();
    // The same, while `during` acts on the program's peers; a program still
    // running `bound` after `during` returned is killed and marked overran,
    // so that a hung run fails its test rather than the whole suite's time.
    ProgramResult waitWithin(std::chrono::steady_clock::duration bound,
                             const std::function<void()>& during = {});

private:
    std::unique_ptr<TempDir> dir_;
    pid_t pid_ = -1;
    bool waited_ = false;
};

// Runs `program` with `arguments` to its end and collects what it wrote.
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const ProgramRun& run = {});

// The arguments of /usr/bin/script (util-linux) that run `program` on a
// pseudo-terminal, as a user at a console would; what it shows goes to
// standard output and, flushed as it comes, to `typescript`.
std::vector<std::string> terminalCommand(const std::string& program,
                                         const std::vector<std::string>& arguments,
                                         const std::string& typescript = "/dev/null");

// What a terminal shows after the output: a carriage return goes back to the
// start of the line, later text overwrites earlier text, and "ESC [ K" erases
// the rest of the line.
std::vector<std::string> screenLines(const std::string& output);

}  // namespace quarn::test
