/*
 * Table tests for four header parsers: the file name taken from Content-Disposition, the byte
 * range of a Content-Range, the length in an unsatisfied-range answer, and the delay a Retry-After
 * asks for. Each row pairs one input with the expected result, and SCOPED_TRACE names the row that
 * fails.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "http/HeaderParsers.h"

namespace quarn::http {
namespace {

// An empty expected name means no usable name. The extended filename* beats a plain filename
// wherever it stands, unless its charset is unknown or its bytes are not valid UTF-8. Names come
// out in UTF-8: raw Latin-1, percent-encoded UTF-8 and a single encoded word are converted, but
// %20 in a plain name stays as written. Only the last path segment survives, and ".", ".." or a
// trailing slash leave nothing.
TEST(ContentDisposition, Table) {
    struct Case {
        const char* name;
        std::string value;
        std::string expected;
    };
    const Case cases[] = {
        {"type only", "attachment", ""},
        {"lone semicolon", "attachment;", ""},
        {"plain", "attachment; filename=report.pdf", "report.pdf"},
        {"quoted", "attachment; filename=\"my report.pdf\"", "my report.pdf"},
        {"name in any case", "attachment; FileName=\"a.txt\"", "a.txt"},
        {"extended wins over earlier plain",
         "attachment; filename=\"plain.txt\"; filename*=UTF-8''%E2%82%AC.txt", "\xE2\x82\xAC.txt"},
        {"extended wins over later plain", "attachment; filename*=utf-8''x%20y.txt; filename=plain.txt",
         "x y.txt"},
        {"extended latin1", "attachment; filename*=iso-8859-1'en'%E9t%E9.txt", "\xC3\xA9t\xC3\xA9.txt"},
        {"extended unknown charset ignored", "attachment; filename=plain.txt; filename*=koi8-r''%C1.txt",
         "plain.txt"},
        {"extended malformed utf-8 ignored", "attachment; filename*=utf-8''%FF.txt; filename=b.txt", "b.txt"},
        {"percent space kept as written", "attachment; filename=a%20b.txt", "a%20b.txt"},
        {"percent utf-8 decoded", "attachment; filename=%C3%A9t%C3%A9.txt", "\xC3\xA9t\xC3\xA9.txt"},
        {"raw latin1 converted", "attachment; filename=\"\xE9t\xE9.txt\"", "\xC3\xA9t\xC3\xA9.txt"},
        {"encoded word base64", "attachment; filename=\"=?utf-8?B?w6l0w6kudHh0?=\"", "\xC3\xA9t\xC3\xA9.txt"},
        {"encoded word q", "attachment; filename=\"=?ISO-8859-1?Q?caf=E9_menu.txt?=\"",
         "caf\xC3\xA9 menu.txt"},
        {"two encoded words stay raw", "attachment; filename=\"=?utf-8?B?YQ==?= =?utf-8?B?Yg==?=\"",
         "=?utf-8?B?YQ==?= =?utf-8?B?Yg==?="},
        {"escaped quote", "attachment; filename=\"a\\\"b.txt\"", "a\"b.txt"},
        {"semicolon inside quotes", "attachment; filename=\"a;b.txt\"; size=3", "a;b.txt"},
        {"unterminated quote", "attachment; filename=\"open.txt", "open.txt"},
        {"parent steps cut", "attachment; filename=\"../../etc/passwd\"", "passwd"},
        {"backslash path cut", "attachment; filename=\"C:\\\\dir\\\\evil.exe\"", "evil.exe"},
        {"dot", "attachment; filename=\".\"", ""},
        {"dot dot", "attachment; filename=..", ""},
        {"trailing slash", "attachment; filename=\"dir/\"", ""},
        {"segment without equals skipped", "attachment; foo; filename=x.bin", "x.bin"},
        {"first usable plain wins", "attachment; filename=a.txt; filename=b.txt", "a.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseContentDisposition(c.value), c.expected);
    }
}

// An expected total of -1 stands for a "*" length. The unit is read in any case and may be
// followed by several spaces. Spaces around the dash, a missing total, a first byte after the
// last, or a negative first byte all reject the value.
TEST(ContentRange, Table) {
    struct Case {
        const char* value;
        std::optional<ContentRange> expected;
    };
    const Case cases[] = {
        {"bytes 0-0/1234", ContentRange{0, 0, 1234}},
        {"BYTES 5-9/*", ContentRange{5, 9, -1}},
        {"bytes   100-199/200", ContentRange{100, 199, 200}},
        {"bytes 9-5/10", std::nullopt},
        {"bytes */10", std::nullopt},
        {"bytes 0-9", std::nullopt},
        {"items 0-9/10", std::nullopt},
        {"bytes 0 - 9/10", std::nullopt},
        {"bytes -1-9/10", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto got = parseContentRange(c.value);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (!got) continue;
        EXPECT_EQ(got->first, c.expected->first);
        EXPECT_EQ(got->last, c.expected->last);
        EXPECT_EQ(got->total, c.expected->total);
    }
}

TEST(UnsatisfiedRange, Table) {
    struct Case {
        const char* value;
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        {"bytes */0", 0},           {"Bytes */4096", 4096},
        {"bytes */", std::nullopt}, {"bytes 0-1/2", std::nullopt},
        {"*/5", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(parseUnsatisfiedRange(c.value), c.expected);
    }
}

// Seconds are read on their own: too many are clamped to the largest int64, and negative,
// fractional or non-numeric values are rejected. A date is counted from the answer's Date when
// that can be read, else from now. So 08:51:37 less the Date's 08:49:37 gives 120, even though now
// is two hours later. With no Date and now at sent, 08:50:37 gives 60; with an unreadable Date and
// now at sent + 10, it gives 50. A date before the Date gives 0.
TEST(RetryAfter, SecondsOrADateCountedFromTheAnswersDate) {
    // 1994-11-06 08:49:37 UTC, the date of HTTP's own examples.
    const std::int64_t sent = 784111777;
    // The same instant as sent, written the way a server sends it.
    const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
    struct Case {
        const char* name;
        std::string value;
        std::string date;
        std::int64_t now;
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        {"seconds", "120", "", 0, 120},
        {"seconds with spaces", " 5 ", "", 0, 5},
        {"zero", "0", "", 0, 0},
        {"more seconds than a number holds", "99999999999999999999", "", 0,
         std::numeric_limits<std::int64_t>::max()},
        {"negative", "-3", "", 0, std::nullopt},
        {"fraction", "1.5", "", 0, std::nullopt},
        {"empty", "", "", 0, std::nullopt},
        {"junk", "soon", "", 0, std::nullopt},
        {"date from the answer's Date", "Sun, 06 Nov 1994 08:51:37 GMT", date, sent + 7200, 120},
        {"date in the old RFC 850 form", "Sunday, 06-Nov-94 08:50:37 GMT", date, 0, 60},
        {"date in asctime form", "Sun Nov  6 08:50:07 1994", date, 0, 30},
        {"date without a Date: from now", "Sun, 06 Nov 1994 08:50:37 GMT", "", sent, 60},
        {"unreadable Date: from now", "Sun, 06 Nov 1994 08:50:37 GMT", "yesterday", sent + 10, 50},
        {"date already past", "Sun, 06 Nov 1994 08:49:00 GMT", date, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseRetryAfter(c.value, c.date, c.now), c.expected);
    }
}

}  // namespace
}  // namespace quarn::http
