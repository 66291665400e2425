#include "support/SmallDisk.h"

namespace quarn::test {

namespace {

std::string smallDiskQuoted(const std::filesystem::path& path) {
    std::string quoted = "'";
    for (char c : path.string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

ProgramResult runOnSmallDisk(const std::string& program, const std::vector<std::string>& arguments,
                             const ProgramRun& run, const std::filesystem::path& mountPoint,
                             const std::string& size, const std::filesystem::path& keep) {
    std::filesystem::create_directories(mountPoint);
    std::filesystem::create_directories(keep);
    std::string script;
    if (!size.empty())
        script +=
            "mount -t tmpfs -o size=" + size + " tmpfs " + smallDiskQuoted(mountPoint) + " || exit 99\n";
    script += "timeout -s KILL 120 \"$@\"; s=$?\n";
    script += "cp -a " + smallDiskQuoted(mountPoint) + "/. " + smallDiskQuoted(keep) + "/\n";
    script += "exit $s\n";
    std::vector<std::string> args = {"-m", "--propagation", "private", "sh", "-c", script, "sh", program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    return runProgram("/usr/bin/unshare", args, run);
}

std::string smallDiskRefused(const std::filesystem::path& scratch) {
    std::filesystem::create_directories(scratch);
    auto run =
        runProgram("/usr/bin/unshare", {"-m", "--propagation", "private", "sh", "-c",
                                        "mount -t tmpfs -o size=64k tmpfs " + smallDiskQuoted(scratch)});
    return run.status == 0 ? "" : "cannot mount in a private mount namespace: " + run.err;
}

}  // namespace quarn::test
