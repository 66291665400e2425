/*
 * Table-driven checks of parseInputFile, which turns input-file text into entries. An unindented
 * line starts an entry of URIs separated by spaces or tabs. Indented name=value lines add options
 * to the latest entry. The cases fix how trimming, comments, CR and CRLF endings, a leading
 * byte-order mark, empty values and lines dropped before the first entry are handled.
 */
#include <gtest/gtest.h>

#include "core/InputFile.h"

namespace quarn {
namespace {

using Pairs = OptionPairs;

// One entry as the parser must return it. The URIs and option pairs are compared with == against
// the parser's own fields, so their order matters.
struct Expected {
    std::vector<std::string> uris;
    Pairs options;
};

// A named input text and every entry expected from it. An empty vector means the text yields no
// entry at all.
struct Case {
    const char* name;
    std::string text;
    std::vector<Expected> entries;
};

TEST(InputFileTest, Parse) {
    const Case cases[] = {
        {"mirrors and options",
         "http://a/x\thttp://b/x\n dir=/tmp\n split=4\n",
         {{{"http://a/x", "http://b/x"}, {{"dir", "/tmp"}, {"split", "4"}}}}},
        {"indented lines before any entry", "  \n http://a/x \t\t http://b/x\t\n", {}},
        {"URI line pieces trimmed", "http://a/x \t\t http://b/x \t\n", {{{"http://a/x", "http://b/x"}, {}}}},
        {"option before the first entry, comments, bare CR, lone blank",
         " dir=/early\n# comment\nhttp://a/x\n\r\n \n\tsplit=2\n#  out=no\n",
         {{{"http://a/x"}, {{"split", "2"}}}}},
        {"value keeps later equals signs", "u\n out=a=b\n", {{{"u"}, {{"out", "a=b"}}}}},
        {"name and value not trimmed inside", "u\n dir = x \n", {{{"u"}, {{"dir ", " x"}}}}},
        {"option line without equals sign",
         "u\n pause\n gid=00000000000000ab\n",
         {{{"u"}, {{"gid", "00000000000000ab"}}}}},
        {"CRLF and no final line feed",
         "u1\r\n pause=true\r\nu2\r\n dir=/d",
         {{{"u1"}, {{"pause", "true"}}}, {{"u2"}, {{"dir", "/d"}}}}},
        {"empty value", "u\n out=\n", {{{"u"}, {{"out", ""}}}}},
        {"empty text", "", {}},
        // As Windows editors save UTF-8; a mark further on is the text's own.
        {"byte-order mark",
         "\xEF\xBB\xBFhttp://a/x\n dir=/d\n\xEF\xBB\xBFu2\n",
         {{{"http://a/x"}, {{"dir", "/d"}}}, {{"\xEF\xBB\xBFu2"}, {}}}},
        {"byte-order mark before an option line", "\xEF\xBB\xBF dir=/d\nu\n", {{{"u"}, {}}}},
    };
    for (const auto& c : cases) {
        // Every case runs inside this one test, so the trace puts the case name on each failure
        // from this pass.
        SCOPED_TRACE(c.name);
        auto entries = parseInputFile(c.text);
        // ASSERT, not EXPECT: if the counts differ, the loop below would index c.entries past its
        // end whenever the parser returns more entries.
        ASSERT_EQ(entries.size(), c.entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].uris, c.entries[i].uris) << "entry " << i;
            EXPECT_EQ(entries[i].options, c.entries[i].options) << "entry " << i;
        }
    }
}

}  // namespace
}  // namespace quarn
