#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <locale>
#include <optional>
#include <string>
#include <vector>

#include "core/Text.h"

namespace quarn {
namespace {

TEST(TextTest, TrimRemovesOnlyTheSixBlanks) {
    EXPECT_EQ(trim(" \tx \r\n"), "x");
    EXPECT_EQ(trim("\v\f"), "");
    EXPECT_EQ(trim("a b"), "a b");
    // 0xA0 (non-breaking space in Latin-1) is not a blank.
    EXPECT_EQ(trim("\xA0x"), "\xA0x");
}

TEST(TextTest, SplitTrimsPiecesAndDropsEmptyOnesUnlessAsked) {
    struct Case {
        const char* name;
        std::string text;
        bool keepEmpty;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"empty", "", false, {}},
        {"empty kept", "", true, {""}},
        {"blank piece", "a, ,b", false, {"a", "b"}},
        {"blank piece kept", "a, ,b", true, {"a", "", "b"}},
        {"trailing separator kept", "a,", true, {"a", ""}},
        {"pieces trimmed", " x , y ", false, {"x", "y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split(c.text, ',', c.keepEmpty), c.expected);
    }
}

TEST(TextTest, JoinPutsSeparatorOnlyAfterNonEmptyText) {
    EXPECT_EQ(join({"a", "", "b"}, ","), "a,,b");
    EXPECT_EQ(join({"", "a"}, ","), "a");
    EXPECT_EQ(join({}, ","), "");
}

TEST(TextTest, CaseFoldingIsAsciiOnly) {
    EXPECT_EQ(toLower("AbC-\xC3\x89"), "abc-\xC3\x89");
    EXPECT_TRUE(iequals("Content-Type", "content-type"));
    EXPECT_FALSE(iequals("\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"));
    EXPECT_FALSE(iequals("abc", "abcd"));
    EXPECT_TRUE(istartsWith("THUNDER://x", "thunder://"));
    EXPECT_FALSE(istartsWith("thun", "thunder://"));
}

TEST(TextTest, ReplaceAllDoesNotRescanInsertedText) {
    EXPECT_EQ(replaceAll("aaa", "a", "aa"), "aaaaaa");
    EXPECT_EQ(replaceAll("a+b+c", "+", " "), "a b c");
    EXPECT_EQ(replaceAll("abc", "", "x"), "abc");
    EXPECT_EQ(replaceAll("abab", "ab", ""), "");
}

TEST(TextTest, Utf8SequenceLength) {
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t expected;
    };
    const Case cases[] = {
        {"ascii", "a", 1},
        {"two bytes", "\xC3\xA9", 2},
        {"overlong two", std::string("\xC0\x80", 2), 0},
        {"overlong three", "\xE0\x80\x80", 0},
        {"surrogate", "\xED\xA0\x80", 0},
        {"euro", "\xE2\x82\xAC", 3},
        {"cut at end", "\xE2\x82", 0},
        {"four bytes", "\xF0\x9F\x98\x80", 4},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 0},
        {"F5 lead", "\xF5\x80\x80\x80", 0},
        {"lone continuation", "\x80", 0},
        {"bad continuation", "\xC3\x41", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8SequenceLength(c.bytes, 0), c.expected);
        EXPECT_EQ(isValidUtf8(c.bytes), c.expected == c.bytes.size());
    }
    EXPECT_TRUE(isValidUtf8(""));
    EXPECT_EQ(utf8SequenceLength("ab\xC3\xA9", 2), 2u);
}

TEST(TextTest, SanitizeUtf8ReplacesEachBadByte) {
    EXPECT_EQ(sanitizeUtf8("a\xFF"
                           "b"),
              "a\xEF\xBF\xBD"
              "b");
    // The cut sequence E2 82 yields two replacements: each byte is retried on its own.
    EXPECT_EQ(sanitizeUtf8("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(sanitizeUtf8("\xE2\x82\xAC"), "\xE2\x82\xAC");
}

TEST(TextTest, Latin1ToUtf8) {
    EXPECT_EQ(latin1ToUtf8("a\xE9\xA0\xFF"), "a\xC3\xA9\xC2\xA0\xC3\xBF");
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    EXPECT_TRUE(isValidUtf8(latin1ToUtf8(all)));
}

TEST(TextTest, PercentCoding) {
    EXPECT_EQ(percentDecode("%41%4"), "A%4");
    EXPECT_EQ(percentDecode("a+b"), "a+b");
    EXPECT_EQ(percentDecode("%zz"), "%zz");
    EXPECT_EQ(percentDecode("%e2%82%AC%"), "\xE2\x82\xAC%");
    EXPECT_EQ(percentEncode(" "), "%20");
    EXPECT_EQ(percentEncode("~aZ9-._"), "~aZ9-._");
    EXPECT_EQ(percentEncode("/\xFF"), "%2F%FF");
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    EXPECT_EQ(percentDecode(percentEncode(all)), all);
}

TEST(TextTest, HexCoding) {
    EXPECT_EQ(toHex(std::string("\x00\xAB\xff", 3)), "00abff");
    EXPECT_EQ(fromHex("AbCd"), std::string("\xAB\xCD"));
    EXPECT_EQ(fromHex(""), std::string());
    EXPECT_EQ(fromHex("abc"), std::nullopt);
    EXPECT_EQ(fromHex("zz"), std::nullopt);
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    EXPECT_EQ(fromHex(toHex(all)), all);
}

TEST(TextTest, Base64Decode) {
    struct Case {
        const char* text;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"Zm9v", "foo"},
        {"Zm9v\n", "foo"},
        {"Zg", "f"},
        {"Zg==", "f"},
        {"Zm9v!", std::nullopt},
        {"", ""},
        {"Z", ""},
        {"Zm9vYmFy", "foobar"},
        {"Zm9v\r\nYmFy", "foobar"},
        {"-_-_", "\xFB\xFF\xBF"},
        {"+/+/", "\xFB\xFF\xBF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64Decode(c.text), c.expected);
    }
}

TEST(TextTest, ParseNonNegative) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        {"0", 0},
        {"007", 7},
        {"-0", 0},
        {"-000", 0},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775808", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"1k", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseNonNegative(c.text), c.expected);
    }
}

TEST(TextTest, ParseSize) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        {"0", 0},
        {"1M", 1048576},
        {"1.5k", 1536},
        {" 2G ", 2147483648},
        {"0.4K", 409},
        {"123", 123},
        {"8000000000G", 8589934592000000000},
        {"9000000000G", std::nullopt},
        {"K", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {"1 M", std::nullopt},
        {"1KB", std::nullopt},
        {"1e30", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"", std::nullopt},
        {"  ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseSize(c.text), c.expected);
    }
}

TEST(TextTest, ParseDouble) {
    struct Case {
        const char* text;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"-1.5", -1.5},       {"0.25", 0.25},         {"1e3", 1000.0},
        {"+1", std::nullopt}, {" 1", std::nullopt},   {"1 ", std::nullopt},
        {"", std::nullopt},   {"1.5x", std::nullopt}, {"1,5", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseDouble(c.text), c.expected);
    }
}

TEST(TextTest, ParseDoubleIgnoresTheGlobalLocale) {
    // A locale with a decimal comma must not change how "1.5" reads.
    struct CommaPunct : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
    };
    std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
    auto value = parseDouble("1.5");
    std::locale::global(previous);
    EXPECT_EQ(value, 1.5);
}

TEST(TextTest, FormatSizeAndDuration) {
    struct SizeCase {
        std::int64_t bytes;
        const char* expected;
    };
    const SizeCase sizes[] = {
        {1023, "1023B"},
        {1024, "1.0KiB"},
        {1536, "1.5KiB"},
        {1048576, "1.0MiB"},
        {-5, "-5B"},
        {1099511627776, "1.0TiB"},
        {1024 * 1099511627776, "1024.0TiB"},
    };
    for (const auto& c : sizes) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(formatSize(c.bytes), c.expected);
    }
    struct DurationCase {
        std::int64_t seconds;
        const char* expected;
    };
    const DurationCase durations[] = {
        {59, "59s"}, {60, "1m0s"}, {3600, "1h0m0s"}, {3725, "1h2m5s"}, {-3, "-3s"}, {0, "0s"},
    };
    for (const auto& c : durations) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(formatDuration(c.seconds), c.expected);
    }
}

}  // namespace
}  // namespace quarn
