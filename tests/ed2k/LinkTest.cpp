/*
 * Tests the ed2k link code through its public calls. isLink checks only the scheme prefix.
 * parseLink turns text into a Link whose kind decides which fields are filled. formatFileLink
 * writes file links back out, and parseEndpoint reads host:port pieces. Refusals are compared by
 * their exact ProtocolError message, so any change of wording breaks a test.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/Text.h"
#include "ed2k/FuzzCheck.h"
#include "ed2k/Link.h"

namespace quarn::ed2k {
namespace {

// Two different 32-digit hex hashes, so that file, part and user hashes can be told apart in the
// results.
const std::string kHex = "0123456789abcdef0123456789abcdef";
const std::string kHex2 = "fedcba9876543210fedcba9876543210";

// Returns the ProtocolError message, or an empty string if the text parses. Other exception types
// pass through and fail the test.
std::string errorOf(std::string_view text) {
    try {
        parseLink(text);
    } catch (const ProtocolError& e) {
        return e.what();
    }
    return "";
}

TEST(LinkTest, IsLinkLooksOnlyAtThePrefix) {
    EXPECT_TRUE(isLink("ed2k://"));
    // The upper-case scheme passes while a single slash or a leading space fails, so the prefix
    // match ignores case but trims nothing.
    EXPECT_TRUE(isLink("ED2K://|file|"));
    EXPECT_FALSE(isLink("ed2k:/"));
    EXPECT_FALSE(isLink(" ed2k://"));
}

TEST(LinkTest, RefusalsCarryTheOffendingPiece) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    // The size cases bound the range: 274877906944 (2^38) is refused while FileLinkFields accepts
    // 274877906943, and signs or blanks before the digits are refused. An empty name gives the
    // same message as a missing piece. An AICH value of 31 or 34 characters, or one with '='
    // padding, is refused.
    const Case cases[] = {
        {"one piece", "ed2k://", "Malformed ED2K link."},
        {"unknown kind", "ed2k://|friend|x|/", "Unsupported ED2K link type: friend"},
        {"nothing after hash", "ed2k://|file|x|5|" + kHex + "|", "Malformed ED2K file link."},
        {"empty name dropped", "ed2k://|file||5|" + kHex + "|/", "Malformed ED2K file link."},
        {"size zero", "ed2k://|file|x|0|" + kHex + "|/", "Bad ED2K file size: 0"},
        {"size 2^38", "ed2k://|file|x|274877906944|" + kHex + "|/", "Bad ED2K file size: 274877906944"},
        {"size plus", "ed2k://|file|x|+5|" + kHex + "|/", "Bad ED2K file size: +5"},
        {"size blank", "ed2k://|file|x| 5|" + kHex + "|/", "Bad ED2K file size:  5"},
        {"size minus", "ed2k://|file|x|-5|" + kHex + "|/", "Bad ED2K file size: -5"},
        {"hash 31", "ed2k://|file|x|5|" + kHex.substr(1) + "|/", "Bad ED2K hash."},
        {"hash 33", "ed2k://|file|x|5|" + kHex + "0|/", "Bad ED2K hash."},
        {"hash not hex", "ed2k://|file|x|5|" + kHex.substr(1) + "g|/", "Bad ED2K hash."},
        {"empty part list", "ed2k://|file|x|5|" + kHex + "|p=|/", "Bad ED2K part hash list."},
        {"bad part hash", "ed2k://|file|x|5|" + kHex + "|p=12|/", "Bad ED2K hash."},
        {"aich padding", "ed2k://|file|x|5|" + kHex + "|h=" + std::string(31, 'A') + "=|/",
         "Bad ED2K AICH hash."},
        {"aich short", "ed2k://|file|x|5|" + kHex + "|h=" + std::string(31, 'A') + "|/",
         "Bad ED2K AICH hash."},
        {"aich long", "ed2k://|file|x|5|" + kHex + "|h=" + std::string(34, 'A') + "|/",
         "Bad ED2K AICH hash."},
        {"source one field", "ed2k://|file|x|5|" + kHex + "|sources,1.2.3.4|/", "Bad ED2K endpoint: 1.2.3.4"},
        {"source five fields", "ed2k://|file|x|5|" + kHex + "|sources,a:1:2:" + kHex + ":9|/",
         "Bad ED2K endpoint: a:1:2:" + kHex + ":9"},
        {"source port 0", "ed2k://|file|x|5|" + kHex + "|sources,1.2.3.4:0|/", "Bad ED2K port: 0"},
        {"source crypt", "ed2k://|file|x|5|" + kHex + "|sources,1.2.3.4:4662:70000|/",
         "Bad ED2K crypt options: 70000"},
        {"source user hash", "ed2k://|file|x|5|" + kHex + "|sources,1.2.3.4:4662:0:zz|/", "Bad ED2K hash."},
        {"server no slash", "ed2k://|server|10.0.0.1|4661|", "Malformed ED2K server link."},
        {"server six pieces", "ed2k://|server|10.0.0.1|4661|x|/", "Malformed ED2K server link."},
        {"server port", "ed2k://|server|10.0.0.1|65536|/", "Bad ED2K port: 65536"},
        {"nodeslist empty", "ed2k://|nodeslist|/", "Malformed ED2K nodeslist link."},
        {"serverlist extra", "ed2k://|serverlist|a|b|/", "Malformed ED2K serverlist link."},
        {"search no slash", "ed2k://|search|x|", "Malformed ED2K search link."},
    };
    // All cases share one EXPECT_EQ, so SCOPED_TRACE puts the case name on each failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf(c.text), c.error);
    }
}

TEST(LinkTest, FileLinkFields) {
    std::string aich(32, 'A');
    aich[31] = 'b';
    // One link covers several rules. "%2F" and a backslash in the name both become '_'. An
    // upper-case 'F' in the hash is accepted and printed back in lower case. The "::" between part
    // hashes still gives two hashes. Sources may carry a decoded host, crypt options and a user
    // hash. Pieces after the first "|/" are ignored.
    Link link = parseLink("ed2k://|file|dir%2Fsub\\file|274877906943|" + kHex.substr(0, 31) + "F|p=" + kHex +
                          "::" + kHex2 + "|h=" + aich + "|sources,1.2.3.4:4662,my%20host:1:3,h:2:0:" + kHex2 +
                          "|/|/|x=ignored|");
    EXPECT_EQ(link.kind, Link::Kind::File);
    EXPECT_EQ(link.name, "dir_sub_file");
    EXPECT_EQ(link.size, 274877906943u);
    EXPECT_EQ(toHex(link.hash), kHex.substr(0, 31) + "f");
    ASSERT_EQ(link.partHashes.size(), 2u);
    EXPECT_EQ(toHex(link.partHashes[1]), kHex2);
    // Thirty-two base32 characters carry 160 bits, which is 20 bytes.
    ASSERT_EQ(link.aichRoot.size(), 20u);
    EXPECT_EQ(link.aichRoot.back(), '\x01');  // "b" is the value 1 in the last five bits
    ASSERT_EQ(link.sources.size(), 3u);
    EXPECT_EQ(link.sources[0], (Endpoint{"1.2.3.4", 4662, 0, ""}));
    EXPECT_EQ(link.sources[1], (Endpoint{"my host", 1, 3, ""}));
    EXPECT_EQ(link.sources[2].userHash.size(), 16u);
}

// Schemes are case-insensitive, as they are for http:// and magnet:.
TEST(LinkTest, AnUpperCaseSchemeParsesLikeALowerCaseOne) {
    Link link = parseLink("ED2K://|file|x|5|" + kHex + "|/");
    EXPECT_EQ(link.kind, Link::Kind::File);
    EXPECT_EQ(link.name, "x");
    EXPECT_EQ(link.size, 5u);
}

TEST(LinkTest, EncodedBarsParseLikePlainOnes) {
    // Both "%7C" and "%7c" act as bars.
    Link link = parseLink("ed2k://%7Cfile%7Cx%7c5%7C" + kHex + "%7C/");
    EXPECT_EQ(link.name, "x");
    EXPECT_EQ(link.size, 5u);
}

TEST(LinkTest, LaterAichReplacesEarlierAndThirtyThreeCharactersFit) {
    Link link = parseLink("ed2k://|file|x|5|" + kHex + "|h=" + std::string(32, 'B') +
                          "|h=" + std::string(33, 'a') + "|sources,|/");
    // The later "h=" value wins. Thirty-three 'a' characters are accepted and decode to 20 zero
    // bytes.
    EXPECT_EQ(link.aichRoot, std::string(20, '\0'));
    // A "sources," piece with nothing after it leaves the list empty rather than failing.
    EXPECT_TRUE(link.sources.empty());
}

TEST(LinkTest, OtherKinds) {
    // A server link must end in exactly one "/" piece; "server six pieces" in the refusal table
    // shows that an extra piece is refused.
    Link server = parseLink("ed2k://|server|10.0.0.1|4661|/");
    EXPECT_EQ(server.kind, Link::Kind::Server);
    EXPECT_EQ(server.server, (Endpoint{"10.0.0.1", 4661, 0, ""}));
    // The serverlist URL is percent-decoded, while the nodeslist URL is kept as written.
    Link list = parseLink("ed2k://|serverlist|lists%2Fserver.met|/");
    EXPECT_EQ(list.kind, Link::Kind::ServerList);
    EXPECT_EQ(list.url, "lists/server.met");
    Link nodes = parseLink("ed2k://|nodeslist|http://h/n.dat|/");
    EXPECT_EQ(nodes.kind, Link::Kind::NodeList);
    EXPECT_EQ(nodes.url, "http://h/n.dat");
    Link search = parseLink("ed2k://|search|two%20words|/");
    EXPECT_EQ(search.kind, Link::Kind::Search);
    EXPECT_EQ(search.name, "two words");
}

TEST(LinkTest, FormatWritesTheDocumentedForm) {
    Link link;
    link.name = "a b.txt";
    link.size = 5;
    link.hash = *fromHex(kHex);
    // The space in the name is written as "%20". No sources piece appears while the list is empty.
    EXPECT_EQ(formatFileLink(link), "ed2k://|file|a%20b.txt|5|" + kHex + "|/");
    link.sources = {{"10.0.0.1", 4662, 0, ""}};
    EXPECT_TRUE(formatFileLink(link).ends_with("|sources,10.0.0.1:4662|/"));
    // Crypt options are written only when nonzero, and the user hash follows them as hex.
    link.sources = {{"10.0.0.1", 4662, 3, ""}, {"h", 1, 0, *fromHex(kHex2)}};
    EXPECT_TRUE(formatFileLink(link).ends_with("|sources,10.0.0.1:4662:3,h:1:0:" + kHex2 + "|/"));

    // A user hash or AICH root of the wrong length, or a kind other than File, makes formatting
    // throw.
    link.sources = {{"h", 1, 0, "short"}};
    EXPECT_THROW(formatFileLink(link), ProtocolError);
    link.sources.clear();
    link.aichRoot = "short";
    EXPECT_THROW(formatFileLink(link), ProtocolError);
    link.aichRoot.clear();
    link.kind = Link::Kind::Server;
    EXPECT_THROW(formatFileLink(link), ProtocolError);
}

TEST(LinkTest, FormatAndParseRoundTrip) {
    Link link;
    // The bar and the percent sign survive the round trip, but the backslash comes back as '_', as
    // the parser does with any name.
    link.name = "naïve | 100% \\ done";
    link.size = 19456000;
    link.hash = *fromHex(kHex);
    link.partHashes = {*fromHex(kHex2), *fromHex(kHex), *fromHex(kHex2)};
    link.aichRoot =
        std::string("\x00\xFF\x10\x20\x30\x40\x50\x60\x70\x80\x90\xA0\xB0\xC0\xD0\xE0\xF0\x01\x02\x03", 20);
    // Here 0x8001 is 32769, inside the crypt range, where 70000 is refused. The host "host:x"
    // holds a colon and must still come back whole.
    link.sources = {{"1.2.3.4", 4662, 0, ""}, {"host:x", 7, 0x8001, *fromHex(kHex2)}};
    Link back = parseLink(formatFileLink(link));
    EXPECT_EQ(back.name, "naïve | 100% _ done");
    EXPECT_EQ(back.size, link.size);
    EXPECT_EQ(back.hash, link.hash);
    EXPECT_EQ(back.partHashes, link.partHashes);
    EXPECT_EQ(back.aichRoot, link.aichRoot);
    EXPECT_EQ(back.sources, link.sources);
}

TEST(LinkTest, Endpoints) {
    struct Case {
        std::string text;
        std::string error;
        Endpoint expected;
    };
    // An empty host, an empty port, a missing colon or a signed "-0" are refused. "a:b:4661"
    // splits at its last colon, so the host is "a:b". A leading zero, as in "065535", still gives
    // 65535.
    const Case cases[] = {
        {":4661", "Bad ED2K endpoint: :4661", {}}, {"host:", "Bad ED2K endpoint: host:", {}},
        {"host", "Bad ED2K endpoint: host", {}},   {"host:abc", "Bad ED2K port: abc", {}},
        {"host:-0", "Bad ED2K port: -0", {}},      {"host:65536", "Bad ED2K port: 65536", {}},
        {"a:b:4661", "", {"a:b", 4661, 0, ""}},    {"my%20host:4661", "", {"my host", 4661, 0, ""}},
        {"h:065535", "", {"h", 65535, 0, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            EXPECT_EQ(parseEndpoint(c.text), c.expected);
            // This line runs only when parsing did not throw, so a case that expects an error
            // fails here.
            EXPECT_EQ(c.error, "");
        } catch (const ProtocolError& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
}

TEST(LinkTest, MutatedLinksGiveALinkOrAProtocolError) {
    std::string link = "ed2k://|file|a%20b|19456000|" + kHex + "|p=" + kHex + ":" + kHex2 +
                       "|h=" + std::string(32, 'C') + "|sources,1.2.3.4:4662:1:" + kHex2 + ",h:1|/";
    // Each lambda drops the parsed result, so the only thing checked is which exception, if any,
    // escapes.
    test::expectSurvivesMutations(link, [](const std::string& text) { parseLink(text); });
    test::expectSurvivesMutations("ed2k://|server|10.0.0.1|4661|/",
                                  [](const std::string& text) { parseLink(text); });
    test::expectSurvivesMutations("my%20host:4661", [](const std::string& text) { parseEndpoint(text); });
}

}  // namespace
}  // namespace quarn::ed2k
