/*
 * Tests how parseCommandLine splits arguments into ordered option pairs and URIs and the exact
 * BadInput messages it throws, how helpText selects rows by tag or keyword, and the contents of
 * the versionText banner. Help output is compared exactly or by fragments, so a change to an
 * option's description, default or tag changes these strings, and the row counts 164, 13, 9 and 11
 * must move whenever an option is added or retagged.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <libtorrent/version.hpp>
#include <string>
#include <vector>

#include "core/CommandLine.h"
#include "core/Error.h"

namespace quarn {
namespace {

// One expectation per argument list: the pairs parseCommandLine records, in order, and the
// arguments left over as URIs.
struct ParseCase {
    const char* name;
    std::vector<std::string> args;
    OptionPairs options;
    std::vector<std::string> uris;
};

TEST(CommandLineTest, ParsesLongShortAndUriArguments) {
    // In "-cj5" the boolean c gets "true" and j, which takes a value, consumes the rest of the
    // cluster; in "-xs4" x consumes "s4" rather than reading -s. Long options that take a value,
    // unknown ones included, swallow the next argument even if it starts with a hyphen, while "-"
    // and "" stay URIs.
    const ParseCase cases[] = {
        {"short cluster with a value",
         {"-cj5"},
         {{"continue", "true"}, {"max-concurrent-downloads", "5"}},
         {}},
        {"short letter, value next", {"-d", "/dl", "x"}, {{"dir", "/dl"}}, {"x"}},
        {"value glued to a letter", {"-xs4"}, {{"max-connection-per-server", "s4"}}, {}},
        {"equals with empty value", {"--dir="}, {{"dir", ""}}, {}},
        {"equals keeps later equals", {"--header=A=b"}, {{"header", "A=b"}}, {}},
        {"value next", {"--split", "4"}, {{"split", "4"}}, {}},
        {"next argument taken whatever it is", {"--split", "-x"}, {{"split", "-x"}}, {}},
        {"bare boolean", {"--continue", "x"}, {{"continue", "true"}}, {"x"}},
        {"retired boolean takes no value", {"--always-resume", "x"}, {{"always-resume", "true"}}, {"x"}},
        {"deprecated boolean takes no value",
         {"--bt-require-crypto", "x"},
         {{"bt-require-crypto", "true"}},
         {"x"}},
        {"retired non-boolean takes the next", {"--dscp", "8"}, {{"dscp", "8"}}, {}},
        {"unknown long name takes the next", {"--no-such", "v"}, {{"no-such", "v"}}, {}},
        {"help alone", {"--help", "x"}, {{"help", "#basic"}}, {"x"}},
        {"short help alone", {"-h"}, {{"help", "#basic"}}, {}},
        {"short help with tag", {"-h#http"}, {{"help", "#http"}}, {}},
        {"version false", {"--version=false"}, {{"version", "false"}}, {}},
        {"short booleans", {"-vq"}, {{"version", "true"}, {"quiet", "true"}}, {}},
        {"uris", {"-", "", "x"}, {}, {"-", "", "x"}},
        {"double hyphen ends options", {"--", "-weird", "--split=1"}, {}, {"-weird", "--split=1"}},
        {"repeats kept in order", {"-s2", "--split=3"}, {{"split", "2"}, {"split", "3"}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole vectors are compared, so order and repeats both count: "-s2 --split=3" gives two
        // pairs, not one.
        CommandLine parsed = parseCommandLine(c.args);
        EXPECT_EQ(parsed.options, c.options);
        EXPECT_EQ(parsed.uris, c.uris);
    }
}

// Unknown long names take a value, so a bare "--no-such" at the end fails for lack of one; an
// unknown short letter is refused outright, even after a boolean in a cluster such as "-cy".
TEST(CommandLineTest, GrammarErrorsAreBadInput) {
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"x", "--max-tries"}, "--max-tries requires a value"},
        {{"--no-such"}, "--no-such requires a value"},
        {{"-m"}, "-m requires a value"},
        {{"-cm"}, "-m requires a value"},
        {{"-y"}, "Unknown option -y"},
        {{"-cy"}, "Unknown option -y"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(message);
        try {
            parseCommandLine(args);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.code, ErrorCode::BadInput);
            // The whole message must match exactly, not just contain the text.
            EXPECT_STREQ(e.what(), message);
        }
    }
}

// Every helpText result starts with this usage line and ends with the tag footer.
constexpr const char* kUsage =
    "Usage: tovrell [OPTIONS] [URI | MAGNET | TORRENT | METALINK | ED2K | HLS/DASH MANIFEST URL]...\n\n";
constexpr const char* kTags =
    "\nTags: #basic #http #file #bittorrent #metalink #ed2k #media #rpc #advanced #all\n";

TEST(CommandLineTest, HelpOfOneGroup) {
    // The #metalink text is compared whole: a row is " -M, --name=arg", or five spaces when there
    // is no short letter, then the description and an optional Default line, each indented eight
    // spaces.
    EXPECT_EQ(helpText("#metalink"),
              std::string(kUsage) +
                  " -M, --metalink-file=path\n"
                  "        Metalink file to download.\n"
                  "     --follow-metalink=true|mem|false\n"
                  "        Download what a downloaded Metalink file describes (mem: without saving it).\n"
                  "        Default: true\n" +
                  kTags);
    std::string basic = helpText("#basic");
    EXPECT_NE(
        basic.find(" -d, --dir=path\n        Directory to store downloaded files.\n        Default: .\n"),
        std::string::npos);
    EXPECT_NE(basic.find(" -c, --continue\n"), std::string::npos);
    EXPECT_NE(basic.find(" -j, --max-concurrent-downloads=value\n"), std::string::npos);
    EXPECT_NE(basic.find("     --conf-path=path\n"), std::string::npos);
    EXPECT_EQ(basic.find("--split"), std::string::npos);
    EXPECT_NE(helpText("#http").find(" -k, --min-split-size=size\n"), std::string::npos);
    // "-h" says which tags there are: every one the footer lists.
    const std::string helpRow = basic.substr(basic.find(" -h, --help"));
    const std::string helpLine = helpRow.substr(0, helpRow.find("Default:"));
    for (const char* tag : {"#basic", "#http", "#file", "#bittorrent", "#metalink", "#ed2k", "#media", "#rpc",
                            "#advanced", "#all"}) {
        SCOPED_TRACE(tag);
        EXPECT_NE(std::string(kTags).find(" " + std::string(tag)), std::string::npos);
        EXPECT_TRUE(helpLine.find(std::string(tag) + ",") != std::string::npos ||
                    helpLine.find(std::string(tag) + ")") != std::string::npos)
            << helpLine;
    }
}

TEST(CommandLineTest, HelpSelectsRowsByTagOrKeyword) {
    // Counts indented lines that are not Default lines; the #metalink text above gives 2, one per
    // option.
    auto rows = [](const std::string& text) {
        int count = 0;
        for (std::size_t pos = text.find("\n        "); pos != std::string::npos;
             pos = text.find("\n        ", pos + 1))
            if (text.compare(pos + 9, 9, "Default: ") != 0) ++count;
        return count;
    };
    EXPECT_EQ(rows(helpText("#all")), 164);
    // An empty argument selects every row, as #all does.
    EXPECT_EQ(rows(helpText("")), 164);
    EXPECT_EQ(rows(helpText("#basic")), 13);
    EXPECT_EQ(rows(helpText("#ed2k")), 9);
    // A tag that is not one of the list says so; tags are written in lower case.
    for (const std::string tag : {"#nothing", "#BASIC"}) {
        SCOPED_TRACE(tag);
        EXPECT_EQ(helpText(tag), std::string(kUsage) + "Unknown tag " + tag +
                                     "; choose a tag below (--help=#all lists every option).\n" + kTags);
    }
    EXPECT_EQ(helpText("#file").find("Unknown tag"), std::string::npos);
    // Keywords match anywhere in the name, case-sensitively.
    EXPECT_EQ(rows(helpText("proxy")), 11);
    // Keyword matching is case-sensitive: "proxy" finds 11 rows and "PROXY" none.
    EXPECT_EQ(rows(helpText("PROXY")), 0);
    // A keyword that matches nothing says so instead of printing an empty list.
    EXPECT_EQ(helpText("hls"), std::string(kUsage) +
                                   "No option name contains \"hls\"; choose a tag below (--help=#all lists "
                                   "every option).\n" +
                                   kTags);
    EXPECT_EQ(helpText("proxy").find("No option"), std::string::npos);
}

// The SQLite and libtorrent versions are read from the linked libraries at test time, so the check
// holds for whatever versions are built in, while Boost is only checked down to its major version
// 1.
TEST(CommandLineTest, VersionBanner) {
    std::string text = versionText();
    EXPECT_TRUE(text.starts_with("tovrell version 3.0.5\n\n"));
    // This build's libcurl speaks HTTPS and SFTP and unpacks gzip; no media download is built.
    EXPECT_NE(
        text.find(
            "\nEnabled Features: BitTorrent, ED2K, GZip, HTTPS, HLS/DASH, Message Digest, Metalink, SFTP\n"),
        std::string::npos);
    auto libraries = text.find("\nLibraries: libcurl/");
    ASSERT_NE(libraries, std::string::npos);
    // Searching from the Libraries position keeps these matches from hitting the same text earlier
    // in the banner.
    EXPECT_NE(text.find(std::string(" SQLite/") + sqlite3_libversion() + " Boost/1.", libraries),
              std::string::npos);
    EXPECT_NE(text.find(std::string(" libtorrent/") + lt::version() + "\n", libraries), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace quarn
