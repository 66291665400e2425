#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/CommandLine.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace quarn {
namespace {

class MainIntegrationTest : public ::testing::Test {
protected:
    MainIntegrationTest() {
        std::filesystem::create_directories(home / ".config");
        std::filesystem::create_directories(xdg / "quarn");
    }

    // A home and XDG directory of our own, so that no real configuration file is read.
    test::ProgramResult run(const std::vector<std::string>& args,
                            std::optional<std::string> xdgValue = std::nullopt) {
        test::ProgramRun how;
        how.env = {{"HOME", home.string()}, {"XDG_CONFIG_HOME", xdgValue}};
        how.workingDirectory = dir.path();
        // A run that would wait for ever ends killed (137) rather than holds the test.
        std::vector<std::string> bounded = {"-s", "KILL", "120", TOVRELL_BINARY};
        bounded.insert(bounded.end(), args.begin(), args.end());
        return test::runProgram("/usr/bin/timeout", bounded, how);
    }

    test::TempDir dir;
    std::filesystem::path home = dir / "home";
    std::filesystem::path xdg = dir / "xdg";
};

TEST_F(MainIntegrationTest, VersionAndHelpEndWithStatusZero) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--version"}, versionText()},
        {{"-v", "--conf-path=/no/such/file"}, versionText()},  // the configuration file is not read
        {{"--help"}, helpText("#basic")},
        {{"-h#http"}, helpText("#http")},
        {{"--help=split"}, helpText("split")},
        {{"--version=false", "--help=#nothing"}, helpText("#nothing")},
        {{"--split=0", "-h"}, helpText("#basic")},  // values are not checked before help
    };
    for (const auto& [args, out] : cases) {
        SCOPED_TRACE(args.front());
        auto result = run(args);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, out);
        EXPECT_EQ(result.err, "");
    }
}

// The command a user is told to run parses back to what it was made from;
// a shell takes each word as it is.
TEST_F(MainIntegrationTest, FormattedCommandParsesBackAndHidesSecrets) {
    const OptionPairs pairs = {{"dir", "my dir"},
                               {"out", "it's.mp4"},
                               {"no-conf", "true"},
                               {"header", "A: b&c"},
                               {"gid", "00000000000000d7"}};
    const std::vector<std::string> uris = {"http://h/a.m3u8?x=1&y=2", "-odd"};
    const std::string command = formatCommand("/opt/my tools/tovrell", pairs, uris);
    EXPECT_EQ(command,
              "'/opt/my tools/tovrell' '--dir=my dir' '--out=it'\\''s.mp4' --no-conf=true '--header=A: b&c' "
              "--gid=00000000000000d7 -- 'http://h/a.m3u8?x=1&y=2' -odd");
    // The words a shell hands the program.
    auto split = test::runProgram(
        "/bin/sh", {"-c", "set -- " + command + "; shift; for w in \"$@\"; do printf '%s\\n' \"$w\"; done"});
    ASSERT_EQ(split.status, 0) << split.err;
    std::vector<std::string> words;
    std::istringstream lines(split.out);
    for (std::string line; std::getline(lines, line);) words.push_back(line);
    CommandLine parsed = parseCommandLine(words);
    EXPECT_EQ(parsed.options, pairs);
    EXPECT_EQ(parsed.uris, uris);
    // Secret values must be given again; empty ones say nothing.
    EXPECT_EQ(formatCommand("tovrell", {{"http-passwd", "hunter2"}, {"rpc-secret", ""}}, {"http://h/x.mpd"}),
              "tovrell --http-passwd=... --rpc-secret= http://h/x.mpd");
}

TEST_F(MainIntegrationTest, NothingToDoSaysSoAndPrintsBasicHelpAndEndsWithOne) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, "No URI given.\n"},
        {{"--version=false"}, "No URI given.\n"},
        {{"--quiet"}, "No URI given.\n"},
        // The URL went to the option before it.
        {{"--dir", "http://127.0.0.1:1/hello.txt"},
         "No URI given: --dir took http://127.0.0.1:1/hello.txt as its value.\n"},
        {{"-d", "https://user:pw@127.0.0.1:1/a"},
         "No URI given: --dir took https://127.0.0.1:1/a as its value.\n"},
        {{"-o", "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"},
         "No URI given: --out took magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567 as its "
         "value.\n"},
    };
    for (const auto& [args, err] : cases) {
        SCOPED_TRACE(args.empty() ? "no argument" : args.back());
        auto result = run(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, helpText("#basic"));
        EXPECT_EQ(result.err, err);
    }
}

TEST_F(MainIntegrationTest, BadInputEndsWithItsMessageAndStatus28) {
    test::writeFile(dir / "bad.conf", "# settings\ncontinue\nmax-tries\n");
    const std::string badConf = (dir / "bad.conf").string();
    test::writeFile(dir / "typo.conf", "continue\nmedia-fromat=mkv\n");
    const std::string typoConf = (dir / "typo.conf").string();
    test::writeFile(dir / "bare.conf", "continue\n\ncontinu\n");
    test::writeFile(dir / "bare-unknown.conf", "chek-certificate\n");
    std::filesystem::create_directories(dir / "sub");
    test::writeFile(dir / "sub" / "a.conf", "split=0\n");
    // Saved by an editor that marks UTF-8; its first line is read as written.
    test::writeFile(dir / "bom.conf", "\xEF\xBB\xBFsplit=0\n");
    test::writeFile(dir / "dashes.conf", "# copied from a command line\n--dir=sub\n");
    test::writeFile(dir / "lone-dash.conf", "continue\n-\n");
    test::writeFile(dir / "empty.txt", "");
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--split=0", "x"}, "Invalid value for --split: '0' (expected 1..256)"},
        {{"--no-such-option=1", "x"}, "Unknown option --no-such-option"},
        {{"x", "-y"}, "Unknown option -y"},
        {{"x", "--max-tries"}, "--max-tries requires a value"},
        // A file the user names is shown as it was given.
        {{"--conf-path", badConf, "x"}, badConf + ":3: expected name=value"},
        {{"--conf-path", "./sub/../sub/a.conf", "x"},
         "./sub/../sub/a.conf:1: Invalid value for --split: '0' (expected 1..256)"},
        // A name or value the file gets wrong is found by its line.
        {{"--conf-path", typoConf, "x"},
         typoConf + ":2: Unknown option --media-fromat; did you mean --media-format?"},
        {{"--conf-path", "bom.conf", "x"}, "bom.conf:1: Invalid value for --split: '0' (expected 1..256)"},
        {{"--conf-path", "dashes.conf", "x"},
         "dashes.conf:2: write dir, not --dir: a configuration file names options without dashes"},
        {{"--conf-path", "lone-dash.conf", "x"},
         "lone-dash.conf:2: - names no option: a configuration file holds name=value lines without dashes"},
        {{"--conf-path", "bare.conf", "x"},
         "bare.conf:3: Unknown option --continu; did you mean --continue?"},
        {{"--conf-path", "bare-unknown.conf", "x"},
         "bare-unknown.conf:1: Unknown option --chek-certificate; did you mean --check-certificate?"},
        {{"--contiune", "x"}, "Unknown option --contiune; did you mean --continue?"},
        {{"--enable-rpc", "--rpc-listen-all"}, "RPC: --rpc-listen-all requires --rpc-secret"},
        {{"--conf-path=" + (dir / "missing.conf").string(), "x"},
         "Cannot read configuration file " + (dir / "missing.conf").string() + ": No such file or directory"},
        // Devices are read as streams, and endless ones not to their end.
        {{"--conf-path=/dev/zero", "x"},
         "Cannot read configuration file /dev/zero: it is larger than 1048576 bytes"},
        {{"-i", "/dev/zero"}, "Cannot read input file /dev/zero: it is larger than 67108864 bytes"},
        {{"-i", "nothere.txt"}, "Cannot read input file nothere.txt: No such file or directory"},
        {{"-i", "sub"}, "Cannot read input file sub: it is a directory"},
        // A URL where a local file is wanted, shown as typed.
        {{"-i", "http://127.0.0.1:1/list.txt"},
         "Cannot read input file http://127.0.0.1:1/list.txt: --input-file takes a local file, not a URL"},
        {{"--conf-path=http://127.0.0.1:1/q.conf", "x"},
         "Cannot read configuration file http://127.0.0.1:1/q.conf: --conf-path takes a local file, not a "
         "URL"},
        {{"-c=true", "x"}, "Unknown option -c=true: -c takes no value; write -c or --continue=true"},
        // An address without its scheme; other downloaders would take it for HTTP.
        {{"127.0.0.1:8080/hello.txt"},
         "Unsupported URI: 127.0.0.1:8080/hello.txt; add http:// or https:// in front of the host name"},
        {{"www.example.com/file.iso"},
         "Unsupported URI: www.example.com/file.iso; add http:// or https:// in front of the host name"},
        {{"localhost:8080"},
         "Unsupported URI: localhost:8080; add http:// or https:// in front of the host name"},
        {{"nothere.iso"}, "Unsupported URI: nothere.iso"},
        {{"dir/nothere.iso"}, "Unsupported URI: dir/nothere.iso"},
        {{"1.2/nothere.iso"}, "Unsupported URI: 1.2/nothere.iso"},
        // Lists read whole when they take effect are checked before anything runs.
        {{"--bt-peer-blocklist=/dev/zero", "x"},
         "Cannot read --bt-peer-blocklist=/dev/zero: it is not a regular file"},
        {{"--ed2k-server-list=" + (dir / "missing.met").string(), "x"},
         "Cannot read --ed2k-server-list=" + (dir / "missing.met").string() + ": No such file or directory"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(message);
        auto result = run(args);
        EXPECT_EQ(result.status, 28);
        EXPECT_EQ(result.err, "Exception caught: " + message + "\n");
    }
}

TEST_F(MainIntegrationTest, DefaultConfigurationFileIsFoundAndCanBeSkipped) {
    // A value the file gets wrong shows whether the file was read, and which one.
    const std::string error = ":1: Invalid value for --split: '0' (expected 1..256)\n";
    test::writeFile(xdg / "quarn" / "quarn.conf", "split=0\n");
    std::filesystem::create_directories(home / ".config" / "quarn");
    test::writeFile(home / ".config" / "quarn" / "quarn.conf", "split = 0\n");

    // A pipe at the default path is read while something writes it, and
    // nobody writing it is no file to wait for.
    std::filesystem::create_directories(dir / "pipe" / "quarn");
    std::filesystem::create_directories(dir / "written" / "quarn");
    ASSERT_EQ(::mkfifo((dir / "pipe" / "quarn" / "quarn.conf").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "written" / "quarn" / "quarn.conf").c_str(), 0600), 0);
    test::RunningProgram writer("/usr/bin/timeout",
                                {"600", "/bin/sh", "-c", "printf 'split=0\\n' > \"$0\"",
                                 (dir / "written" / "quarn" / "quarn.conf").string()},
                                {});

    // Named relative to the working directory, which holds both.
    const std::string inXdg = "xdg/quarn/quarn.conf";
    const std::string inHome = "home/.config/quarn/quarn.conf";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::optional<std::string> xdgValue;
        int status;
        std::string file;  // the file named by the error
    };
    const Case cases[] = {
        {"XDG_CONFIG_HOME", {}, xdg.string(), 28, inXdg},
        {"HOME when XDG_CONFIG_HOME is relative", {}, "relative", 28, inHome},
        {"HOME when XDG_CONFIG_HOME is unset", {}, std::nullopt, 28, inHome},
        {"no-conf", {"--no-conf"}, xdg.string(), 1, ""},
        {"last no-conf decides", {"--no-conf", "--no-conf=false"}, xdg.string(), 28, inXdg},
        {"no-conf false", {"--no-conf=false"}, std::nullopt, 28, inHome},
        // Each pair is checked as it is applied, so a later command-line value does not rescue the file.
        {"file value fails before the command line applies", {"--split=2"}, xdg.string(), 28, inXdg},
        {"missing default file is no error", {}, (dir / "empty").string(), 1, ""},
        {"a pipe nobody writes", {}, (dir / "pipe").string(), 1, ""},
        {"a pipe being written", {}, (dir / "written").string(), 28, "written/quarn/quarn.conf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run(c.args, c.xdgValue);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, c.status == 28 ? "Exception caught: " + c.file + error : "No URI given.\n");
    }
}

// A default file that is there but cannot be read whole is said so, as a
// named one is, rather than ignored unseen.
TEST_F(MainIntegrationTest, DefaultConfigurationFileThatCannotBeReadIsReported) {
    std::filesystem::create_directories(dir / "big" / "quarn");
    test::writeFile(dir / "big" / "quarn" / "quarn.conf", "#" + std::string(1 << 20, 'x') + "\n");
    std::filesystem::create_directories(dir / "folder" / "quarn" / "quarn.conf");
    const std::pair<const char*, std::string> cases[] = {
        {"big", "it is larger than 1048576 bytes"},
        {"folder", "it is a directory"},
    };
    for (const auto& [base, reason] : cases) {
        SCOPED_TRACE(base);
        auto result = run({"x"}, (dir / base).string());
        EXPECT_EQ(result.status, 28);
        EXPECT_EQ(result.err, "Exception caught: Cannot read configuration file " + std::string(base) +
                                  "/quarn/quarn.conf: " + reason + "\n");
    }
}

// The launching process waits for the copy's start-up, so whatever ends it
// early is seen with its status and its message, not lost in the background.
TEST_F(MainIntegrationTest, DaemonStartUpFailuresReachTheLaunchingProcess) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
        bool errPrefix = false;  // `err` is only the message's beginning
    };
    const std::string missing = (dir / "missing.txt").string();
    test::writeFile(dir / "plain", "");
    test::writeFile(dir / "bad-list.txt", "htp://bad\n");
    // A port that something else listens on.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = taken.local_endpoint().port();
    const std::string busy = std::to_string(port);
    // The service listens on every loopback address it can; take ::1 as well where there is one.
    boost::asio::ip::tcp::acceptor takenV6(io);
    boost::system::error_code ignored;
    takenV6.open(boost::asio::ip::tcp::v6(), ignored);
    takenV6.set_option(boost::asio::ip::v6_only(true), ignored);
    takenV6.bind({boost::asio::ip::make_address("::1"), port}, ignored);
    takenV6.listen(boost::asio::socket_base::max_listen_connections, ignored);
    const Case cases[] = {
        {"nothing to do", {"--daemon"}, 1, helpText("#basic"), "No URI given.\n"},
        {"input file",
         {"--daemon", "-i", missing},
         28,
         "",
         "Exception caught: Cannot read input file " + missing + ": No such file or directory\n"},
        // The entry is named on the caller's terminal; the copy goes on with any others.
        {"skipped input file entry", {"--daemon", "-i", (dir / "bad-list.txt").string()}, 28, "", ""},
        {"option value",
         {"--daemon", "--checksum=md5=abc", "http://127.0.0.1:1/x"},
         28,
         "",
         "Exception caught: Invalid value for --checksum: 'md5=abc' (expected 32 hexadecimal digits or their "
         "Base64 form for md5)\n"},
        {"log file",
         {"--daemon", "--log=" + (dir / "plain" / "t.log").string(), "x"},
         1,
         "",
         "Exception caught: ",
         true},
        {"RPC listener",
         {"--daemon", "--enable-rpc", "--rpc-listen-port=" + busy},
         1,
         "",
         "Exception caught: RPC: cannot listen on port " + busy,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto args = c.args;
        // A copy that starts after all does not outlive the test.
        args.push_back("--stop-with-process=" + std::to_string(::getpid()));
        auto result = run(args);
        EXPECT_EQ(result.status, c.status);
        if (c.errPrefix) {
            EXPECT_TRUE(result.err.starts_with(c.err)) << result.err;
        } else {
            EXPECT_EQ(result.err, c.err);
        }
        // Log lines of the copy reach standard output too; help is all there is without them.
        if (!c.out.empty()) {
            EXPECT_EQ(result.out, c.out);
        }
    }
}

// Every bad start ends with the code of what was bad, is printed once on
// standard error and nowhere on standard output, and still reaches a log file.
TEST_F(MainIntegrationTest, BadStartsEndWithTheirCodeAndArePrintedOnce) {
    test::writeFile(dir / "bad.torrent", "d4:infoi1ee");
    test::writeFile(dir / "bad.meta4", "<metalink");
    // Named for what they are, judged as that: not as a Metalink for want of "d...4:info".
    test::writeFile(dir / "garbage.torrent", "not a torrent at all");
    test::writeFile(dir / "noinfo.TORRENT", "d3:fooi1ee");
    test::writeFile(dir / "list.metalink", "d4:infoi1ee");
    test::writeFile(dir / "garbage.dat", "not a torrent at all");
    test::writeFile(dir / "saved.m3u8", "garbage");
    test::writeFile(dir / "saved.mpd", "");
    std::filesystem::create_directories(dir / "dir.torrent");
    test::writeFile(dir / "dir.meta4",
                    "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\"><file name=\"d/\">"
                    "<url>http://127.0.0.1:1/d</url></file></metalink>");
    test::writeFile(dir / "empty.txt", "");
    // XML and HTML of other kinds, and Metalinks with faults of their own, none named as a Metalink.
    const std::string page =
        "<!doctype html>\n<html lang=en><head><meta charset=utf-8><title>Not found</title></head></html>\n";
    test::writeFile(dir / "page.html", page);
    test::writeFile(dir / "page.meta4", page);
    test::writeFile(
        dir / "feed.xml",
        "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- news -->\n<rss version=\"2.0\"><channel/></rss>\n");
    test::writeFile(dir / "v3.xml",
                    "<?xml version=\"1.0\"?>\n<!DOCTYPE metalink [\n<!ELEMENT metalink ANY>\n]>\n"
                    "<metalink version=\"3.0\" xmlns=\"http://www.metalinker.org/\"><files/></metalink>\n");
    test::writeFile(dir / "plain.xml",
                    "<metalink><file name=\"a\"><url>http://127.0.0.1:1/a</url></file></metalink>");
    test::writeFile(dir / "prefixed.xml",
                    "<m:metalink xmlns:m=\"urn:ietf:params:xml:ns:metalink\"><m:file name=\"a\"></m:file>"
                    "</m:metalink>");
    const std::string manifest = " is a local HLS or DASH manifest: local presentations are not read";
    const std::string missing = (dir / "missing.torrent").string();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string message;  // its beginning
    } cases[] = {
        {"torrent", {(dir / "bad.torrent").string()}, 26, "Invalid torrent file: "},
        {"magnet", {"magnet:?dn=no-hash"}, 27, "Invalid magnet link: "},
        {"magnet in capitals", {"MAGNET:?dn=no-hash"}, 27, "Invalid magnet link: "},
        {"Metalink", {(dir / "bad.meta4").string()}, 20, "Invalid Metalink document: "},
        // An option's file is shown as it was given, with the system's reason.
        {"unreadable torrent file",
         {"-T", missing},
         15,
         "Cannot read " + missing + ": No such file or directory"},
        {"torrent file by URL",
         {"-T", "http://127.0.0.1:1/a.torrent"},
         15,
         "Cannot read http://127.0.0.1:1/a.torrent: --torrent-file takes a local file, not a URL"},
        {"Metalink file by URL",
         {"-M", "http://127.0.0.1:1/a.meta4"},
         15,
         "Cannot read http://127.0.0.1:1/a.meta4: --metalink-file takes a local file, not a URL"},
        // No "out" was given: the document's name is at fault.
        {"Metalink naming a directory",
         {(dir / "dir.meta4").string()},
         20,
         "Metalink file name d/ names a directory, not a file"},
        {"neither torrent nor Metalink",
         {"garbage.dat"},
         28,
         "garbage.dat is neither a torrent nor a Metalink file"},
        {"HTML page", {"page.html"}, 28, "page.html is neither a torrent nor a Metalink file"},
        {"listing an HTML page",
         {"-S", "page.html"},
         28,
         "page.html is neither a torrent nor a Metalink file"},
        {"XML of another kind", {"feed.xml"}, 28, "feed.xml is neither a torrent nor a Metalink file"},
        {"HTML page named .meta4", {"page.meta4"}, 20, "Invalid Metalink document: "},
        {"Metalink 3", {"v3.xml"}, 20, "Metalink 3 documents are not supported"},
        {"Metalink without its namespace", {"plain.xml"}, 20, "Not a Metalink 4 document"},
        {"Metalink with a prefix and no URL",
         {"prefixed.xml"},
         20,
         "The Metalink document has no downloadable file"},
        // Named like a document and without a scheme: a local file the user mistyped, not a URI.
        {"mistyped torrent",
         {"nothere.torrent"},
         15,
         "Cannot read nothere.torrent: No such file or directory"},
        {"mistyped Metalink by absolute path",
         {(dir / "sub" / ".." / "nothere.meta4").string()},
         15,
         "Cannot read nothere.meta4: No such file or directory"},
        {"mistyped playlist", {"./nothere.M3U8"}, 15, "Cannot read nothere.M3U8: No such file or directory"},
        {"outside the working directory",
         {"/nonexistent-quarn-dir/a.mpd"},
         15,
         "Cannot read /nonexistent-quarn-dir/a.mpd: No such file or directory"},
        {"listing a mistyped torrent",
         {"-S", "nothere.torrent"},
         15,
         "Cannot read nothere.torrent: No such file"},
        {"directory named .torrent",
         {"-S", "dir.torrent"},
         15,
         "Cannot read dir.torrent: it is not a regular file"},
        {"URI ending in .torrent", {"gopher://127.0.0.1:1/a.torrent"}, 28, "Unsupported URI: "},
        {"garbage named .torrent", {(dir / "garbage.torrent").string()}, 26, "Invalid torrent file: "},
        {"torrent without info", {(dir / "noinfo.TORRENT").string()}, 26, "Invalid torrent file: "},
        {"named .metalink", {(dir / "list.metalink").string()}, 20, "Invalid Metalink document: "},
        {"local playlist", {(dir / "saved.m3u8").string()}, 28, "saved.m3u8" + manifest},
        {"listing garbage named .torrent",
         {"-S", (dir / "garbage.torrent").string()},
         26,
         "Invalid torrent file: "},
        {"listing a -T file", {"-S", "-T", (dir / "garbage.dat").string()}, 26, "Invalid torrent file: "},
        {"listing a local MPD", {"-S", (dir / "saved.mpd").string()}, 28, "saved.mpd" + manifest},
        {"unsupported URI", {"ftp://127.0.0.1:1/x"}, 28, "Unsupported URI: ftp://127.0.0.1:1/x"},
        {"eD2k link", {"ed2k://|file|a.bin|0|0123456789abcdef0123456789abcdef|/"}, 28, "Invalid ED2K link: "},
        // Read as an eD2k link whatever the letter case of its scheme, as other schemes are.
        {"eD2k link in capitals",
         {"ED2K://|file|a.bin|0|0123456789abcdef0123456789abcdef|/"},
         28,
         "Invalid ED2K link: Bad ED2K file size: 0"},
        {"empty input file", {"-i", "empty.txt"}, 1, "Nothing to do: input file empty.txt lists no download"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto log = dir / "run.log";
        std::filesystem::remove(log);
        auto args = c.args;
        args.insert(args.begin(), {"--log=" + log.string(), "--state-dir=" + (dir / "state").string()});
        auto result = run(args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.err.starts_with("Exception caught: " + c.message)) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        const std::string logged = test::readFile(log);
        const std::string text = result.err.substr(18, result.err.size() - 19);
        EXPECT_NE(logged.find("[error] " + text), std::string::npos) << logged;
    }
}

// Retired and deprecated names from the configuration file and the command
// line are warned about once each, on the console and in the log, although
// they are read before logging is set up.
TEST_F(MainIntegrationTest, RetiredOptionsAreWarnedAboutOnTheConsoleAndInTheLog) {
    test::writeFile(xdg / "quarn" / "quarn.conf", "bt-stop-timeout=5\nalways-resume\ndscp=4\n");
    test::writeFile(dir / "list.meta4",
                    "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\"><file name=\"a.bin\">"
                    "<url>http://127.0.0.1:1/a.bin</url></file></metalink>");
    const std::vector<std::string> warnings = {
        "Option --bt-stop-timeout is retired; ignored",
        "Option --always-resume is retired; ignored",
        "Option --dscp is retired; ignored",
        "Option --ed2k-piece-selector is retired; ignored",
        "Option --bt-require-crypto is retired; use --bt-encryption",
    };
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        bool onConsole;
    } cases[] = {{"console at notice", {}, true}, {"quiet", {"-q"}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto log = dir / "run.log";
        std::filesystem::remove(log);
        std::vector<std::string> args = {"--dscp",
                                         "8",
                                         "--ed2k-piece-selector=x",
                                         "--bt-require-crypto",
                                         "--log=" + log.string(),
                                         "-S",
                                         (dir / "list.meta4").string()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto result = run(args, xdg.string());
        ASSERT_EQ(result.status, 0) << result.err;
        const std::string logged = test::readFile(log);
        for (const auto& warning : warnings) {
            SCOPED_TRACE(warning);
            auto count = [&](const std::string& text) {
                std::size_t n = 0;
                for (auto at = text.find(warning); at != std::string::npos; at = text.find(warning, at + 1))
                    ++n;
                return n;
            };
            EXPECT_EQ(count(logged), 1u) << logged;
            EXPECT_EQ(count(result.out), c.onConsole ? 1u : 0u) << result.out;
        }
        EXPECT_NE(result.out.find("Metalink: "), std::string::npos) << result.out;
    }
}

TEST_F(MainIntegrationTest, LogThatCannotBeOpenedEndsWithStatusOne) {
    test::writeFile(dir / "plain", "");
    const std::string underFile = (dir / "plain" / "sub" / "t.log").string();
    const std::string underMissing = (dir / "no-such-dir" / "sub" / "t.log").string();
    // Named as given.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {underFile, underFile, "Not a directory"},
        // A mistyped directory is not made: only the log file itself is created.
        {underMissing, underMissing, "No such file or directory"},
        {"http://127.0.0.1:1/t.log", "http://127.0.0.1:1/t.log", "--log takes a local file, not a URL"},
    };
    for (const auto& [path, shown, reason] : cases) {
        SCOPED_TRACE(path);
        auto result = run({"--log=" + path, "http://127.0.0.1:1/x"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "Exception caught: Cannot open the log file " + shown + ": " + reason + "\n");
        EXPECT_EQ(result.out, "");
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "no-such-dir"));
}

// Files that transfers read are checked before any of them starts: libcurl
// would skip an unreadable cookie file without a word and send no cookie.
TEST_F(MainIntegrationTest, MissingTransferFilesFailBeforeAnyTransfer) {
    test::writeFile(dir / "garbage.sqlite", "# not a database\n");
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir / "other.sqlite").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE other (x INTEGER)", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    const std::string missingText = (dir / "nothere.txt").string();
    const std::string missingDb = (dir / "nothere.sqlite").string();
    const std::string garbageDb = (dir / "garbage.sqlite").string();
    const std::string otherDb = (dir / "other.sqlite").string();
    // Named as given.
    const std::string missingCa = (dir / "nothere.pem").string();
    test::writeFile(dir / "junk.pem", "-----BEGIN NOTHING-----\nnot a certificate\n");
    const std::pair<std::string, std::string> cases[] = {
        {"--load-cookies=" + missingText,
         "Cannot read cookie file " + missingText + ": No such file or directory"},
        {"--load-cookies=" + missingDb,
         "Cannot read cookie file " + missingDb + ": No such file or directory"},
        {"--load-cookies=" + garbageDb,
         "Cannot open cookie database " + garbageDb + ": it is not an SQLite database"},
        {"--load-cookies=" + otherDb,
         "Unsupported cookie database " + otherDb + ": no Firefox or Chromium cookie table"},
        {"--ca-certificate=" + missingCa,
         "Cannot read CA certificate file " + missingCa + ": No such file or directory"},
        {"--ca-certificate=junk.pem", "Cannot use CA certificate file junk.pem: it holds no PEM certificate"},
        {"--ca-certificate=" + (dir / "home").string(),
         "Cannot read CA certificate file " + (dir / "home").string() + ": it is not a regular file"},
        // A URL where a local file is wanted: the option is named.
        {"--load-cookies=http://127.0.0.1:1/c.txt",
         "Cannot read cookie file http://127.0.0.1:1/c.txt: --load-cookies takes a local file, not a URL"},
        {"--ca-certificate=https://127.0.0.1:1/ca.pem",
         "Cannot read CA certificate file https://127.0.0.1:1/ca.pem: --ca-certificate takes a local file, "
         "not "
         "a URL"},
        {"--certificate=http://127.0.0.1:1/c.crt",
         "Cannot read client certificate file http://127.0.0.1:1/c.crt: --certificate takes a local file, "
         "not a "
         "URL"},
        {"--private-key=sftp://127.0.0.1:1/id",
         "Cannot read private key file sftp://127.0.0.1:1/id: --private-key takes a local file, not a URL"},
        {"--certificate=nothere.crt",
         "Cannot read client certificate file nothere.crt: No such file or directory"},
        {"--private-key=/nonexistent-quarn-dir/id_ed25519",
         "Cannot read private key file /nonexistent-quarn-dir/id_ed25519: No such file or directory"},
    };
    for (const auto& [option, message] : cases) {
        SCOPED_TRACE(option);
        // Nothing listens on port 1: a transfer would end with 6.
        auto result = run({option, "--max-tries=1", "http://127.0.0.1:1/x"});
        EXPECT_EQ(result.status, 15);
        EXPECT_EQ(result.err, "Exception caught: " + message + "\n");
    }
}

}  // namespace
}  // namespace quarn
