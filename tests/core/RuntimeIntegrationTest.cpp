/*
 * Runs the built program end to end in a temporary directory of its own, with HOME pointing there
 * and XDG_CONFIG_HOME given no value, against local Nginx servers or through an RPC service. The
 * cases cover reading the input list and configuration from pipes, FIFOs and devices, saving and
 * reloading paused entries in session files, lists that start with a byte order mark and use CRLF
 * line ends, moving a download restored from a session, and the hooks and results table of a run.
 * Most checks look at files written under the temporary directory and at the program's output.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "core/Json.h"
#include "support/ChildProcess.h"
#include "support/Nginx.h"
#include "support/RpcService.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

// The real binary with no configuration file, run in a directory of its own.
class RuntimeIntegrationTest : public ::testing::Test {
protected:
    // Puts --no-conf and --dir=<temporary>/dl before the caller's arguments, so tests pass only
    // their own options; input is fed on standard input, where "-i -" reads it.
    test::ProgramResult run(std::vector<std::string> args, const std::string& input = {}) {
        test::ProgramRun how;
        how.env = {{"HOME", dir.path().string()}, {"XDG_CONFIG_HOME", std::nullopt}};
        how.workingDirectory = dir.path();
        how.input = input;
        args.insert(args.begin(), {"--no-conf", "--dir=" + (dir / "dl").string()});
        return test::runProgram(TOVRELL_BINARY, args, how);
    }

    TempDir dir;
};

// The ways a shell hands over a generated list or configuration: a pipe
// named by process substitution or /dev/stdin, a named FIFO whose writer
// opens it after the program does, and /dev/null for "no configuration".
TEST_F(RuntimeIntegrationTest, InputAndConfigurationAreReadFromPipesAndDevices) {
    test::Nginx nginx;
    const std::string content = "listed\n";
    nginx.addFile("f.bin", content);
    struct Case {
        const char* name;
        const char* script;  // $0: the program, $1: the URL
        const char* written;
    };
    // Each script runs under bash -c with the program as $0 and the URL as $1, inside the
    // temporary directory, so the relative dl and sub land there; process substitution needs bash.
    // In the first FIFO case the program opens first and waits for a writer that comes a second
    // later. The configuration given by substitution sets dir=sub, so the file appearing under sub
    // proves it was read.
    const Case cases[] = {
        {"input file by process substitution", R"("$0" --no-conf --dir=dl -i <(printf '%s\n' "$1"))",
         "dl/f.bin"},
        {"input file from a named FIFO",
         R"(mkfifo list.fifo; { sleep 1; printf '%s\n' "$1" > list.fifo; } & "$0" --no-conf --dir=dl -i list.fifo)",
         "dl/f.bin"},
        // The writer opened first and waits for a reader: its list is written
        // and the FIFO closed the moment the program opens it.
        {"input file from a named FIFO whose writer came first",
         R"(mkfifo list.fifo; { printf '%s\n' "$1" > list.fifo; } & sleep 1; "$0" --no-conf --dir=dl -i list.fifo)",
         "dl/f.bin"},
        {"input file /dev/stdin", R"(printf '%s\n' "$1" | "$0" --no-conf --dir=dl -i /dev/stdin)",
         "dl/f.bin"},
        {"no configuration", R"("$0" --conf-path=/dev/null --dir=dl "$1")", "dl/f.bin"},
        {"configuration by process substitution", R"("$0" --conf-path=<(printf 'dir=sub\n') "$1")",
         "sub/f.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the previous case left, so each expected file must come from this case's
        // run.
        fs::remove_all(dir / "dl");
        fs::remove_all(dir / "sub");
        fs::remove(dir / "list.fifo");
        test::ProgramRun how;
        how.env = {{"HOME", dir.path().string()}, {"XDG_CONFIG_HOME", std::nullopt}};
        how.workingDirectory = dir.path();
        auto result =
            test::runProgram("/bin/bash", {"-c", c.script, TOVRELL_BINARY, nginx.url("/f.bin")}, how);
        EXPECT_EQ(result.status, 0) << result.err << result.out;
        EXPECT_EQ(readFile(dir / c.written), content);
    }
}

TEST_F(RuntimeIntegrationTest, PausedEntryRoundTripsThroughTheSessionFile) {
    // A free loopback port has nothing listening, so the entry cannot be downloaded; pause=true
    // keeps it paused, and the run ends with it written to the session.
    std::string uri = "http://127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "/x";
    auto first = run({"-i", "-", "--save-session=s.txt"}, uri + "\n  pause=true\n");
    EXPECT_EQ(first.status, 0) << first.err;
    std::string session = readFile(dir / "s.txt");
    std::istringstream lines(session);
    std::string line, gid;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, uri);
    ASSERT_TRUE(std::getline(lines, gid));
    // " gid=" is 5 characters plus a 16-character gid, 21 in all; its first 6 characters name the
    // entry's row in the results table.
    EXPECT_TRUE(gid.starts_with(" gid=") && gid.size() == 21) << gid;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, " pause=true");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "s.txt").c_str(), &st), 0);
    // The saved session file must be readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(first.out.find("\nDownload Results:\n"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find(gid.substr(5, 6) + "|PAUS|        n/a|"), std::string::npos) << first.out;

    auto second = run({"-i", "s.txt", "--save-session=s2.txt"});
    EXPECT_EQ(second.status, 0) << second.err;
    // The second run reads the first session and saves one byte for byte equal, so the URL, gid
    // and pause option all survive the round trip.
    EXPECT_EQ(readFile(dir / "s2.txt"), session);
}

// A list saved by an editor that marks UTF-8 loses none of its entries.
TEST_F(RuntimeIntegrationTest, AnInputFileWithAByteOrderMarkKeepsItsFirstEntry) {
    test::Nginx nginx;
    nginx.addFile("first.bin", "first\n");
    nginx.addFile("second.bin", "second\n");
    // The mark comes before the first URL and every line ends in CRLF; one.bin appearing shows
    // that the first URL and its out option were both recognised.
    writeFile(dir / "list.txt", "\xEF\xBB\xBF" + nginx.url("/first.bin") + "\r\n out=one.bin\r\n" +
                                    nginx.url("/second.bin") + "\r\n");
    auto result = run({"-i", "list.txt"});
    EXPECT_EQ(result.status, 0) << result.err << result.out;
    EXPECT_EQ(readFile(dir / "dl/one.bin"), "first\n");
    EXPECT_EQ(readFile(dir / "dl/second.bin"), "second\n");
}

// A download paused in an earlier run comes back from the session file with
// the file it was writing, known by what that file is: it moves as it would
// have in that run.
TEST_F(RuntimeIntegrationTest, ADownloadPausedInAnEarlierRunMovesWithItsFile) {
    // Limited to 8k per second, the 512 KiB body takes long enough that it can be paused partway,
    // with part of the file already written.
    test::Nginx slow(test::NginxConfig{.limitRate = "8k"});
    slow.addFile("body.bin", std::string(512 * 1024, 'x'));
    const std::string session = (dir / "s.txt").string();
    const std::vector<std::string> options = {"--dir=" + (dir / "dl").string(), "--save-session=" + session,
                                              "--max-connection-per-server=1"};
    std::string gid;
    {
        test::RpcService first(dir.path(), options);
        ASSERT_TRUE(first.ready());
        gid = first.result("quarn.addUri", Json::array({Json::array({slow.url("/body.bin")})}))
                  .get<std::string>();
        // Waiting for at least 1024 bytes makes sure a partial file exists before the pause.
        ASSERT_TRUE(test::waitFor([&] {
            const Json status = first.result("quarn.tellStatus", {gid, {"completedLength"}});
            return std::stoll(status.value("completedLength", "0")) >= 1024;
        }));
        first.result("quarn.pause", {gid});
        ASSERT_TRUE(test::waitFor([&] {
            return first.result("quarn.tellStatus", {gid, {"status"}})["status"] == "paused";
        }));
        // A clean stop (status 0) leaves the session file that the second service reads through
        // --input-file.
        EXPECT_EQ(first.stop().status, 0);
    }
    auto again = options;
    again.push_back("--input-file=" + session);
    test::RpcService second(dir.path(), again);
    ASSERT_TRUE(second.ready());
    EXPECT_EQ(second.result("quarn.tellStatus", {gid, {"status"}})["status"], "paused");
    // The move takes the restored download's partial file along: it appears under moved and is
    // gone from dl.
    EXPECT_EQ(second.result("quarn.moveDownload", {gid, (dir / "moved").string()}), "OK");
    EXPECT_TRUE(fs::is_regular_file(dir / "moved/body.bin"));
    EXPECT_FALSE(fs::exists(dir / "dl/body.bin"));
}

TEST_F(RuntimeIntegrationTest, HookCommandsRunForEveryEventOfARun) {
    test::Nginx nginx;
    nginx.addFile("file.bin", "0123456789");
    auto script = dir / "record.sh";
    // Run through a symlink named after an event, the script logs the link's name and its first
    // three arguments as one line in a log file next to it.
    writeFile(script,
              "#!/bin/sh\nprintf '%s|%s|%s|%s\\n' \"${0##*/}\" \"$1\" \"$2\" \"$3\" >> \"${0%/*}/log\"\n");
    fs::permissions(script, fs::perms::owner_all);
    std::vector<std::string> args = {"-i", "in.txt"};
    // One symlink per event, so the first field of each log line names the event that ran.
    for (std::string event : {"start", "complete", "error", "stop"}) {
        fs::create_symlink(script, dir / event);
        args.push_back("--on-download-" + event + "=" + (dir / event).string());
    }
    // The gid lines fix the gids so log lines and table rows can be matched; the second URL is not
    // on the server, so that entry fails.
    writeFile(dir / "in.txt", nginx.url("/file.bin") + "\n gid=a100000000000001\n" +
                                  nginx.url("/missing.bin") + "\n gid=a200000000000002\n");

    auto result = run(args);
    EXPECT_EQ(result.status, 3) << result.err;
    std::vector<std::string> events;
    // Hooks may still be running after the program exits, so the log is polled until six lines:
    // start and stop for both entries, complete for the first, error for the second.
    ASSERT_TRUE(test::waitFor([&] {
        std::istringstream in(readFile(dir / "log"));
        events.clear();
        for (std::string line; std::getline(in, line);) events.push_back(line);
        return events.size() >= 6;
    }));
    std::string downloaded = (dir / "dl" / "file.bin").string();
    // The complete hook receives the gid, 1 and the full path of the downloaded file as its three
    // arguments.
    EXPECT_NE(std::find(events.begin(), events.end(), "complete|a100000000000001|1|" + downloaded),
              events.end());
    std::vector<std::string> seen;
    // Keeps "event|gid" by cutting at the second '|', then sorts, because hooks may finish in any
    // order.
    for (const auto& event : events) seen.push_back(event.substr(0, event.find('|', event.find('|') + 1)));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"complete|a100000000000001", "error|a200000000000002",
                                              "start|a100000000000001", "start|a200000000000002",
                                              "stop|a100000000000001", "stop|a200000000000002"}));

    // In a pipe the readout prints whole lines; every run ends with the results table.
    EXPECT_EQ(result.out.find('\r'), std::string::npos);
    // Each results row begins with the first six characters of its gid, followed by the status
    // column.
    EXPECT_NE(result.out.find("a10000|OK  |"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("a20000|ERR |"), std::string::npos) << result.out;
    EXPECT_TRUE(result.out.ends_with("\nStatus Legend:\n(OK):download completed.\n(ERR):error occurred.\n"))
        << result.out;
}

}  // namespace
}  // namespace quarn
