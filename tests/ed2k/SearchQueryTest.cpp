/*
 * Tests the ED2K search layer: encoding a SearchQuery into a server search expression, the limits
 * that make encoding throw ProtocolError, parsing server search replies into SearchResult entries,
 * deriving extensions from names, and picking and hashing one Kad keyword. Expected bytes are
 * written as spaced hex through hex(), and reply payloads are assembled from le32, le16, stringTag
 * and uint32Tag, so each case spells out the wire layout field by field. Each test runs a table of
 * cases through one loop, with SCOPED_TRACE naming the case that failed.
 */
#include <gtest/gtest.h>

#include "core/Text.h"
#include "ed2k/Bytes.h"
#include "ed2k/Md4.h"
#include "ed2k/SearchQuery.h"

namespace quarn::ed2k {
namespace {

// Drops spaces and '|' so expected bytes can be grouped by term; the bars carry no meaning. Every
// literal must be valid hex once they are gone, because fromHex's result is dereferenced directly.
std::string hex(const std::string& text) {
    std::string compact;
    for (char c : text)
        if (c != ' ' && c != '|') compact += c;
    return *fromHex(compact);
}

// Shows the expression is in prefix form: each term except the last is preceded by 00 00, so seven
// terms carry six joins. A string term is 01, a le16 length and the bytes. A tagged string is 02,
// the value and a one-byte tag id (03 type, 04 extension). A number is 03 (32-bit) or 08 (64-bit),
// the value, 01 for a minimum or 02 for a maximum, then the tag id (02 size, 15 sources, 30
// complete sources).
TEST(SearchQueryTest, Expressions) {
    SearchQuery full;
    full.keyword = "abc";
    full.fileType = "Audio";
    full.minSize = 1000;
    full.maxSize = 5000000000;
    full.minSourceCount = 2;
    full.minCompleteSourceCount = 1;
    full.extension = "mp3";
    // Starts from the minimal query with keyword "abc", so each case differs from "keyword alone"
    // only in what its lambda changes.
    auto with = [](auto change) {
        SearchQuery query;
        query.keyword = "abc";
        change(query);
        return query;
    };
    struct Case {
        const char* name;
        SearchQuery query;
        bool largeFiles;
        std::string expected;
    };
    // 5000000000 is 0x12A05F200, written as 00f2052a01000000 when largeFiles is set and clamped to
    // 03 ffffffff otherwise; 2^32 is handled the same way. A 450-byte keyword gets length c201
    // (0x01C2) and a 20-byte extension gets 1400.
    const Case cases[] = {
        {"keyword alone", with([](SearchQuery&) {}), true, hex("01 0300 616263")},
        {"every term, 64-bit sizes", full, true,
         hex("0000 01 0300 616263 | 0000 02 0500 417564696f 0100 03 | 0000 03 e8030000 01 0100 02 |"
             "0000 08 00f2052a01000000 02 0100 02 | 0000 03 02000000 01 0100 15 | 0000 03 01000000 01 0100 "
             "30 |"
             "02 0300 6d7033 0100 04")},
        {"every term, 32-bit sizes", full, false,
         hex("0000 01 0300 616263 | 0000 02 0500 417564696f 0100 03 | 0000 03 e8030000 01 0100 02 |"
             "0000 03 ffffffff 02 0100 02 | 0000 03 02000000 01 0100 15 | 0000 03 01000000 01 0100 30 |"
             "02 0300 6d7033 0100 04")},
        {"zero and negative sizes add nothing", with([](SearchQuery& q) {
             q.minSize = -5;
             q.maxSize = 0;
         }),
         true, hex("01 0300 616263")},
        {"2^32 without large files is clamped", with([](SearchQuery& q) { q.maxSize = 4294967296; }), false,
         hex("0000 01 0300 616263 | 03 ffffffff 02 0100 02")},
        {"2^32 with large files", with([](SearchQuery& q) { q.maxSize = 4294967296; }), true,
         hex("0000 01 0300 616263 | 08 0000000001000000 02 0100 02")},
        {"a quoted phrase is one keyword", with([](SearchQuery& q) { q.keyword = "\"a b\""; }), true,
         hex("01 0500 22612062 22")},
        {"spaces only are still a keyword", with([](SearchQuery& q) { q.keyword = "  "; }), true,
         hex("01 0200 2020")},
        {"450 bytes accepted", with([](SearchQuery& q) { q.keyword = std::string(450, 'k'); }), true,
         hex("01 c201") + std::string(450, 'k')},
        {"20-byte extension accepted", with([](SearchQuery& q) { q.extension = std::string(20, 'e'); }), true,
         hex("0000 01 0300 616263 | 02 1400") + std::string(20, 'e') + hex("0100 04")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(toHex(encodeSearchExpression(c.query, c.largeFiles)), toHex(c.expected));
    }
    // The 78 bytes add up as 8 for the keyword, 13 for the type, 11 for each 32-bit number (four
    // of them), 15 for the 64-bit maximum and 9 for the extension.
    EXPECT_EQ(encodeSearchExpression(full, true).size(), 78u);
}

// The limits are a keyword that is not empty, holds no NUL and has at most 450 bytes, and a file
// type or extension of at most 20 bytes; each case exceeds one of them by a single byte or
// character.
TEST(SearchQueryTest, RefusedExpressions) {
    struct Case {
        const char* name;
        SearchQuery query;
        const char* message;
    };
    auto with = [](auto change) {
        SearchQuery query;
        query.keyword = "abc";
        change(query);
        return query;
    };
    const Case cases[] = {
        {"empty keyword", with([](SearchQuery& q) { q.keyword.clear(); }), "ED2K search keyword is empty."},
        {"451-byte keyword", with([](SearchQuery& q) { q.keyword = std::string(451, 'k'); }),
         "ED2K search keyword is too long."},
        {"keyword with a NUL", with([](SearchQuery& q) { q.keyword = std::string("ab\0cd", 5); }),
         "ED2K search keyword contains a NUL character."},
        {"21-byte file type", with([](SearchQuery& q) { q.fileType = std::string(21, 't'); }),
         "ED2K search tag value is too long."},
        {"21-byte extension", with([](SearchQuery& q) { q.extension = std::string(21, 'e'); }),
         "ED2K search tag value is too long."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An exception other than ProtocolError escapes the test body and fails it, while a call
        // that returns normally is reported by ADD_FAILURE.
        try {
            encodeSearchExpression(c.query, true);
            ADD_FAILURE() << "accepted";
        } catch (const ProtocolError& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

// Lays out one reply entry as the hash, le32 client id, le16 port, le32 tag count and then the
// tags. With a 16-byte hash the fixed part is 22 bytes, which is the boundary the short-entry case
// in ReplyFraming cuts below.
std::string entry(const std::string& hash, std::uint32_t id, std::uint16_t port,
                  const std::vector<std::string>& tags) {
    std::string out = hash + le32(id) + le16(port) + le32(static_cast<std::uint32_t>(tags.size()));
    for (const auto& tag : tags) out += tag;
    return out;
}

// Builds a string tag keyed by name instead of a numeric id: type byte 02, le16 name length, name,
// le16 value length, value.
std::string namedString(const std::string& name, const std::string& value) {
    return std::string(1, '\x02') + le16(static_cast<std::uint16_t>(name.size())) + name +
           le16(static_cast<std::uint16_t>(value.size())) + value;
}

// A reply is a le32 result count, then the entries, then at most one byte whose nonzero value sets
// moreResults. Framing problems return false, and results parsed before a refused entry stay in
// reply.results; the "negative size" case keeps one.
TEST(SearchQueryTest, ReplyFraming) {
    const std::string hash(16, 'h');
    // 0x0100007F, written little-endian, is the address 127.0.0.1.
    const std::string one = entry(hash, 0x0100007F, 4662, {stringTag(0x01, "a.txt"), uint32Tag(0x02, 10)});
    struct Case {
        const char* name;
        std::string payload;
        bool accepted;
        std::size_t results;
        bool more;
    };
    // The 0x3A tag carries the high 32 bits of the size, so 0x80000000 there gives a length with
    // the top bit set, which refuses the whole reply. By contrast, an entry with no 0x01 name tag
    // is dropped and the reply still succeeds: three entries give two results.
    const Case cases[] = {
        {"three bytes", test::bytes({0, 0, 0}), false, 0, false},
        {"count 10001", le32(10001), false, 0, false},
        {"count 0", le32(0), true, 0, false},
        {"count 0 and more flag", le32(0) + test::bytes({1}), true, 0, true},
        {"count 0 and two bytes", le32(0) + test::bytes({1, 1}), false, 0, false},
        {"one entry", le32(1) + one, true, 1, false},
        {"one entry and a zero flag", le32(1) + one + test::bytes({0}), true, 1, false},
        {"an entry without a name is skipped, not the reply",
         le32(3) + one + entry(hash, 0, 0, {uint32Tag(0x02, 1)}) + one, true, 2, false},
        {"entry shorter than 22 bytes", le32(1) + hash + le32(1), false, 0, false},
        {"negative size refuses the whole reply",
         le32(2) + one + entry(hash, 0, 0, {uint32Tag(0x02, 1), uint32Tag(0x3A, 0x80000000)}), false, 1,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SearchReply reply;
        EXPECT_EQ(parseSearchReply(c.payload, "server", reply), c.accepted);
        EXPECT_EQ(reply.results.size(), c.results);
        EXPECT_EQ(reply.moreResults, c.more);
    }
    SearchReply reply;
    // The entry declares three tags but holds one, so running out of bytes inside the tag list
    // throws instead of returning false.
    EXPECT_THROW(parseSearchReply(le32(1) + hash + le32(0) + le16(0) + le32(3) + stringTag(0x01, "x"),
                                  "server", reply),
                 ProtocolError);
}

// Each case is one entry wrapped in a reply of count 1 and checked by its own lambda.
TEST(SearchQueryTest, ReplyEntries) {
    const std::string hash(16, 'h');
    struct Case {
        const char* name;
        std::string entry;
        std::function<void(const SearchResult&)> check;
    };
    // A source is recorded only for an id above 0x00FFFFFF together with a nonzero port, and its
    // host is the id's little-endian bytes as a dotted address. The length joins tag 0x02 (low)
    // and 0x3A (high): 5 and 1 give 0x100000005. A later name tag replaces an earlier one, and the
    // extension comes lower-cased from the name.
    const Case cases[] = {
        {"high id with port is a source", entry(hash, 0x0100007F, 4662, {stringTag(0x01, "n")}),
         [](const SearchResult& r) {
             ASSERT_EQ(r.sources.size(), 1u);
             EXPECT_EQ(r.sources[0].host, "127.0.0.1");
             EXPECT_EQ(r.sources[0].port, 4662);
         }},
        {"low id is no source", entry(hash, 0x00FFFFFF, 4662, {stringTag(0x01, "n")}),
         [](const SearchResult& r) { EXPECT_TRUE(r.sources.empty()); }},
        {"port 0 is no source", entry(hash, 0x0100007F, 0, {stringTag(0x01, "n")}),
         [](const SearchResult& r) { EXPECT_TRUE(r.sources.empty()); }},
        {"sizes, counts and the later name",
         entry(hash, 0, 0,
               {stringTag(0x01, "first.avi"), stringTag(0x01, "Song.MP3"), uint32Tag(0x02, 5),
                uint32Tag(0x3A, 1), uint32Tag(0x15, 7), uint32Tag(0x30, 3), stringTag(0x03, "Audio")}),
         [](const SearchResult& r) {
             EXPECT_EQ(r.name, "Song.MP3");
             EXPECT_EQ(r.length, 0x100000005);
             EXPECT_EQ(r.sourceCount, 7u);
             EXPECT_EQ(r.completeSourceCount, 3u);
             EXPECT_EQ(r.fileType, "Audio");
             EXPECT_EQ(r.extension, "mp3");
             EXPECT_EQ(r.sourceNetwork, "server");
         }},
        {"media tags by id and by name",
         entry(hash, 0, 0,
               {stringTag(0x01, "n"), namedString("Album", "by name"), stringTag(0xD0, "artist"),
                namedString("album", "ignored"), uint32Tag(0xD3, 215), uint32Tag(0xD4, 128),
                namedString("codec", "xvid"), namedString("Title", "t")}),
         [](const SearchResult& r) {
             EXPECT_EQ(r.mediaAlbum, "by name");
             EXPECT_EQ(r.mediaArtist, "artist");
             EXPECT_EQ(r.mediaLength, "215");
             EXPECT_EQ(r.mediaBitrate, 128u);
             EXPECT_EQ(r.mediaCodec, "xvid");
             EXPECT_EQ(r.mediaTitle, "t");
         }},
        {"album by id", entry(hash, 0, 0, {stringTag(0x01, "n"), stringTag(0xD1, "by id")}),
         [](const SearchResult& r) { EXPECT_EQ(r.mediaAlbum, "by id"); }},
        {"explicit extension kept", entry(hash, 0, 0, {stringTag(0x01, "a.mpeg"), stringTag(0x04, "Avi")}),
         [](const SearchResult& r) { EXPECT_EQ(r.extension, "Avi"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SearchReply reply;
        ASSERT_TRUE(parseSearchReply(le32(1) + c.entry, "server", reply));
        ASSERT_EQ(reply.results.size(), 1u);
        c.check(reply.results[0]);
    }
}

// The extension is what follows the last dot, lower-cased. Seven characters are kept but the
// eleven of "verylongext" are not, and a trailing dot or no dot gives an empty string.
TEST(SearchQueryTest, ExtensionsFromNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"a.mpeg", "mpeg"}, {"a.verylongext", ""}, {"a.", ""},
        {"noext", ""},      {"x.tar.GZ", "gz"},    {"a.1234567", "1234567"},
    };
    for (const auto& [name, extension] : cases) {
        SCOPED_TRACE(name);
        SearchResult result;
        result.name = name;
        ASSERT_TRUE(completeSearchResult(result, 1, 0, "kad"));
        EXPECT_EQ(result.extension, extension);
    }
}

// kadKeyword splits on spaces and '-', lower-cases, and returns the longest word counted in
// characters, the earlier one on a tie ("defg" over "hijk"). Two-letter words alone give an empty
// string, and kadKeywordId, the MD4 of the chosen word, throws ProtocolError for them.
TEST(SearchQueryTest, KadKeywords) {
    const std::pair<const char*, const char*> cases[] = {
        {"The Big-Movie 2024", "movie"},
        {"ab cd", ""},
        // 4 characters in 5 bytes beat 3.
        {"\xc3\x9c"
         "ben xyz",
         "\xc3\xbc"
         "ben"},
        {"abc defg hijk", "defg"},
        {"", ""},
    };
    for (const auto& [keyword, expected] : cases) {
        SCOPED_TRACE(keyword);
        SearchQuery query;
        query.keyword = keyword;
        EXPECT_EQ(kadKeyword(query), expected);
    }
    SearchQuery query;
    query.keyword = "Big Movie";
    EXPECT_EQ(kadKeywordId(query), md4("movie"));
    query.keyword = "ab";
    EXPECT_THROW(kadKeywordId(query), ProtocolError);
}

// Kad nodes hash a keyword lower-cased as UTF-8 text: every upper-case
// letter folds, not only A-Z, or "Über" would miss what they published.
TEST(SearchQueryTest, KadKeywordsFoldUpperCaseLettersBeyondAscii) {
    // The cases cover Latin-1, Latin Extended-A, Greek and Cyrillic capitals. "İ" folds to a
    // one-byte "i", so lowering can shorten the byte string, and text without case passes through
    // unchanged. A stray lead byte is kept while the ASCII around it still folds.
    const std::pair<const char*, const char*> cases[] = {
        {"\xc3\x9c"
         "ber",
         "\xc3\xbc"
         "ber"},  // Ü
        {"\xc3\x80\xc3\x9e"
         "xy",
         "\xc3\xa0\xc3\xbe"
         "xy"},  // À Þ
        {"a\xc3\x97\xc3\x9f"
         "b",
         "a\xc3\x97\xc3\x9f"
         "b"},  // × and ß stay
        {"\xc4\x80\xc5\x81\xc5\xbd"
         "x",
         "\xc4\x81\xc5\x82\xc5\xbe"
         "x"},  // Ā Ł Ž
        {"\xc5\xb8"
         "abc",
         "\xc3\xbf"
         "abc"},  // Ÿ
        {"\xc4\xb0"
         "stanbul",
         "istanbul"},                                                                      // İ
        {"\xce\xa9\xce\x86\xce\xa3", "\xcf\x89\xce\xac\xcf\x83"},                          // Ω Ά Σ
        {"\xd0\x96\xd0\x81\xd1\xa2", "\xd0\xb6\xd1\x91\xd1\xa3"},                          // Ж Ё Ѣ
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},  // no case
        {"AB\xc3"
         "CD",
         "ab\xc3"
         "cd"},  // broken UTF-8 kept
    };
    for (const auto& [keyword, expected] : cases) {
        SCOPED_TRACE(keyword);
        SearchQuery query;
        query.keyword = keyword;
        EXPECT_EQ(kadKeyword(query), expected);
    }
    // "Überkad" is chosen as the longer word and is hashed only after folding, so the MD4 input is
    // the lower-case UTF-8 bytes.
    SearchQuery query;
    query.keyword =
        "\xc3\x9c"
        "berkad Test";
    EXPECT_EQ(kadKeywordId(query), md4("\xc3\xbc"
                                       "berkad"));
}

// Entries without a name tag (the "b" hash) or with a hash that is not 16 bytes (the "c" hash) are
// dropped, and the survivors keep their input order. The length comes from the integer 0x02 tag
// and the extension from the name.
TEST(SearchQueryTest, KadEntries) {
    const std::vector<std::pair<std::string, std::vector<Tag>>> entries = {
        {std::string(16, 'a'),
         {Tag{0x01, "", 0, Tag::Kind::String, "one.ogg"}, Tag{0x02, "", 0, Tag::Kind::Integer, "", 9}}},
        {std::string(16, 'b'), {Tag{0x02, "", 0, Tag::Kind::Integer, "", 9}}},
        {std::string(15, 'c'), {Tag{0x01, "", 0, Tag::Kind::String, "short id"}}},
        {std::string(16, 'd'), {Tag{0x01, "", 0, Tag::Kind::String, "two"}}},
    };
    auto results = kadSearchResults(entries, "kad");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].name, "one.ogg");
    EXPECT_EQ(results[0].length, 9);
    EXPECT_EQ(results[0].extension, "ogg");
    EXPECT_EQ(results[0].sourceNetwork, "kad");
    EXPECT_EQ(results[1].hash, std::string(16, 'd'));
}

}  // namespace
}  // namespace quarn::ed2k
