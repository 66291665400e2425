#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Nginx.h"
#include "support/RandomBytes.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace quarn {
namespace {

using test::randomBytes;

using test::Nginx;
using test::NginxConfig;

using test::screenLines;
using test::terminalCommand;

std::string trimRight(std::string text) {
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

// The real program against a real nginx on loopback, its console being a
// pseudo-terminal or a file as the case asks.
class ConsoleTest : public ::testing::Test {
protected:
    std::vector<std::string> arguments(std::vector<std::string> extra) const {
        std::vector<std::string> args = {"--no-conf", "--dir=" + (dir / "out").string(),
                                         "--state-dir=" + (dir / "state").string(), "--enable-color=false"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    test::ProgramResult run(const std::vector<std::string>& extra, bool terminal = false) const {
        test::ProgramRun how;
        how.env = {{"HOME", dir.path().string()}, {"XDG_CONFIG_HOME", std::nullopt}};
        how.workingDirectory = dir.path();
        if (!terminal) return test::runProgram(TOVRELL_BINARY, arguments(extra), how);
        return test::runProgram("/usr/bin/script", terminalCommand(TOVRELL_BINARY, arguments(extra)), how);
    }

    test::TempDir dir;
};

TEST_F(ConsoleTest, LogLinesAndTheResultsTableStayClearOfTheProgressLine) {
    Nginx nginx(NginxConfig{.limitRate = "64k"});
    nginx.addFile("slow.bin", randomBytes(4 * 1024 * 1024));
    const std::regex logLine(R"(^\d\d/\d\d \d\d:\d\d:\d\d \[(notice|warn|error)\] .*)");
    for (bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "terminal" : "file");
        std::filesystem::remove_all(dir / "out");
        // "stop" ends the run while the download is still going, as Ctrl-C would.
        auto result = run({"--stop=3", nginx.url("/slow.bin")}, terminal);
        EXPECT_EQ(result.status, 0) << result.out;
        if (terminal) {
            EXPECT_NE(result.out.find("\r[#"), std::string::npos) << "no progress line was drawn";
        } else {
            EXPECT_EQ(result.out.find('\r'), std::string::npos) << result.out;
        }
        auto lines = screenLines(result.out);
        bool shuttingDown = false;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string line = trimRight(lines[i]);
            SCOPED_TRACE(line);
            if (line.find("] Shutting down") != std::string::npos) {
                EXPECT_TRUE(std::regex_match(line, logLine));
                shuttingDown = true;
            }
            if (line.find(" [notice] ") != std::string::npos) {
                EXPECT_TRUE(std::regex_match(line, logLine));
            }
            if (shuttingDown) {
                EXPECT_FALSE(line.starts_with("[#")) << "progress after the shutdown began";
            }
            if (i > 0) {
                EXPECT_FALSE(line.empty() && trimRight(lines[i - 1]).empty()) << "two blank lines";
            }
        }
        EXPECT_TRUE(shuttingDown) << result.out;
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(trimRight(lines.back()), "(INTR):download interrupted, not finished.") << result.out;
        EXPECT_NE(result.out.find("|INTR|"), std::string::npos) << result.out;
    }
}

// A download that fails is an error to the user, also with -q: it names the
// download by its URI, without the credentials, and gives the reason.
TEST_F(ConsoleTest, FailuresReachAQuietConsole) {
    Nginx plain;
    Nginx tls(NginxConfig{.tls = true});
    tls.addFile("file.txt", "served over TLS\n");
    const std::string missing =
        "http://user:secret@127.0.0.1:" + std::to_string(plain.port()) + "/missing.bin";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string shown;
    };
    const Case cases[] = {
        {"not found",
         {"-q", missing},
         3,
         "failed: HTTP 404 (http://127.0.0.1:" + std::to_string(plain.port()) + "/missing.bin)"},
        {"self-signed certificate", {"-q", tls.url("/file.txt")}, 6, "(" + tls.url("/file.txt") + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run(c.args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_NE(result.out.find("[error] Download "), std::string::npos) << result.out;
        EXPECT_NE(result.out.find(c.shown), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("secret"), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("[notice]"), std::string::npos) << result.out;
    }
}

// A download that only retries says why, once per kind of failure, and when it tries again.
TEST_F(ConsoleTest, FirstFailureOfAKindIsShownWithItsRetry) {
    const std::string refused = "http://127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "/x.bin";
    auto result = run({"--max-tries=3", "--retry-wait=1", refused});
    EXPECT_EQ(result.status, 6);
    // The words a recording uses for the same failure.
    const std::regex notice(
        R"(\[notice\] [0-9a-f]{16}: [^\n]*Connection refused[^\n]*; retry 1 of 2 in 1 s\n)");
    EXPECT_TRUE(std::regex_search(result.out, notice)) << result.out;
    EXPECT_EQ(result.out.find("retry 2 of 2"), std::string::npos) << "the same kind again" << result.out;
    EXPECT_NE(result.out.find("[error] Download "), std::string::npos) << result.out;
    // It was active for seconds but received nothing: no speed to show.
    EXPECT_NE(result.out.find("|ERR |        n/a|" + refused + "\n"), std::string::npos) << result.out;
}

// An input file entry that cannot be made is named by its file and line; the
// good entries still download, and the run ends as a bad input file does.
// Paths are shown relative to the working directory.
TEST_F(ConsoleTest, SkippedInputEntriesAreNamedAndFailTheRun) {
    Nginx nginx;
    nginx.addFile("a.bin", "first\n");
    nginx.addFile("b.bin", "second\n");
    test::writeFile(dir / "list.txt", nginx.url("/a.bin") +
                                          "\n"
                                          " on-download-complete=/bin/false\n"
                                          "htp://bad\n" +
                                          nginx.url("/b.bin") +
                                          "\n"
                                          " max-tries=abc\n" +
                                          nginx.url("/b.bin") +
                                          "\n"
                                          " ot=x\n" +
                                          nginx.url("/b.bin") + "\n");
    auto result = run({"-i", "list.txt", "--save-session=session.txt"});
    EXPECT_EQ(result.status, 28) << result.out;
    // The skipped entries stay in the session file as they were, so none is lost.
    const std::string session = test::readFile(dir / "session.txt");
    for (const std::string& entry :
         {"htp://bad\n" + nginx.url("/b.bin") + "\n max-tries=abc\n", nginx.url("/b.bin") + "\n ot=x\n"}) {
        SCOPED_TRACE(entry);
        EXPECT_NE(session.find(entry), std::string::npos) << session;
    }
    for (const std::string& line : {
             std::string("[warn] list.txt:2: --on-download-complete applies to the whole run, not to one "
                         "download; ignored here\n"),
             std::string("[error] Input file entry skipped: list.txt:3: Unsupported URI: htp://bad"),
             std::string(
                 "[error] Input file entry skipped: list.txt:4: Invalid value for --max-tries: 'abc'"),
             std::string("[error] Input file entry skipped: list.txt:6: Unknown option --ot; did you mean --out?\n"),
             std::string("[notice] Download complete: out/a.bin\n"),
             std::string("|OK  |"),
         }) {
        SCOPED_TRACE(line);
        EXPECT_NE(result.out.find(line), std::string::npos) << result.out;
    }
    EXPECT_NE(result.out.find("|out/b.bin\n"), std::string::npos) << result.out;
    EXPECT_EQ(test::readFile(dir / "out" / "a.bin"), "first\n");
    EXPECT_EQ(test::readFile(dir / "out" / "b.bin"), "second\n");
}

// Every connection to a mirror that ignores byte ranges meets the same fault:
// the mirror is dropped with one warning, and the others finish the file.
TEST_F(ConsoleTest, ADroppedMirrorIsWarnedAboutOnce) {
    Nginx nginx(NginxConfig{.locations = "location /whole/ { max_ranges 0; }"});
    const std::string content = randomBytes(16 * 1024 * 1024);
    nginx.addFile("big.bin", content);
    nginx.addFile("whole/big.bin", content);
    auto result = run({"-x8", "-s16", "-k1M", nginx.url("/big.bin"), nginx.url("/whole/big.bin")});
    ASSERT_EQ(result.status, 0) << result.out;
    const std::string warning = "not using " + nginx.url("/whole/big.bin") + ": it ignores byte ranges";
    std::size_t count = 0;
    for (auto at = result.out.find(warning); at != std::string::npos; at = result.out.find(warning, at + 1))
        ++count;
    EXPECT_EQ(count, 1u) << result.out;
    EXPECT_EQ(test::readFile(dir / "out" / "big.bin"), content);
}

TEST_F(ConsoleTest, ChecksumIsCheckedBeforeAndTheFailedFileIsNamed) {
    Nginx nginx;
    nginx.addFile("sum.txt", "hello\n");
    struct Case {
        const char* checksum;
        std::string message;
    };
    const Case refused[] = {
        {"sha256=5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03",
         "expected TYPE=DIGEST with TYPE one of md5, sha-1, sha-224, sha-256, sha-384, sha-512"},
        {"md5=abc", "expected 32 hexadecimal digits or their Base64 form for md5"},
        {"sha-256=", "expected 64 hexadecimal digits or their Base64 form for sha-256"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.checksum);
        auto result = run({std::string("--checksum=") + c.checksum, nginx.url("/sum.txt")});
        EXPECT_EQ(result.status, 28);
        EXPECT_EQ(result.err, std::string("Exception caught: Invalid value for --checksum: '") + c.checksum +
                                  "' (" + c.message + ")\n");
    }
    EXPECT_TRUE(nginx.requests().empty()) << "a checksum that cannot match fetched the file";

    auto wrong = run({"--checksum=md5=" + std::string(32, '0'), nginx.url("/sum.txt")});
    EXPECT_EQ(wrong.status, 32);
    // Under the working directory, the path is shown relative to it.
    EXPECT_NE(wrong.out.find("; the file stays at out/sum.txt"), std::string::npos)
        << wrong.out;
}

}  // namespace
}  // namespace quarn
