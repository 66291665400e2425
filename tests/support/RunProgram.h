#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarn::test {

struct ProgramRun {
    // Environment changes on top of ours: a value sets the variable, no value removes it.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string input;                       // standard input
    std::filesystem::path workingDirectory;  // empty: ours
};

struct ProgramResult {
    int status = -1;  // exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

// Runs `program` with `arguments` to its end and collects what it wrote.
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const ProgramRun& run = {});

}  // namespace quarn::test
