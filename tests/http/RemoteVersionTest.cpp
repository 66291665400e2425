#include <gtest/gtest.h>

#include "http/RemoteVersion.h"

namespace quarn::http {
namespace {

using Verdict = RemoteVersion::Verdict;

TEST(RemoteVersionTest, AnotherValidatorIsANewVersionUnlessADigestChecksTheFile) {
    const std::string day = "Tue, 01 Dec 2026 10:00:00 GMT";
    const std::string nextDay = "Wed, 02 Dec 2026 10:00:00 GMT";
    struct Case {
        const char* name;
        Validators own;
        Validators answer;
        Verdict withoutDigest;
        Verdict withDigest;
    };
    const Case cases[] = {
        {"the same ETag", {"\"a\"", day}, {"\"a\"", day}, Verdict::Same, Verdict::Same},
        {"another ETag", {"\"a\"", day}, {"\"b\"", day}, Verdict::NewVersion, Verdict::Unproven},
        {"another ETag, the same bytes at its start or not: bytes are no proof",
         {"\"a\"", ""},
         {"\"b\"", ""},
         Verdict::NewVersion,
         Verdict::Unproven},
        // The ETag is the validator kept: a Last-Modified of another copy is no new version.
        {"the same ETag, another Last-Modified",
         {"\"a\"", day},
         {"\"a\"", nextDay},
         Verdict::Same,
         Verdict::Same},
        {"an answer without an ETag, the same Last-Modified",
         {"\"a\"", day},
         {"", day},
         Verdict::Same,
         Verdict::Same},
        // Any validator both carry counts: the answer's Last-Modified names another version.
        {"an answer without an ETag, another Last-Modified",
         {"\"a\"", day},
         {"", nextDay},
         Verdict::NewVersion,
         Verdict::Unproven},
        // A weak tag names a version too, and its strong form is the same one.
        {"another weak ETag", {"W/\"a\"", ""}, {"W/\"b\"", ""}, Verdict::NewVersion, Verdict::Unproven},
        {"the same weak ETag", {"W/\"a\"", ""}, {"W/\"a\"", ""}, Verdict::Same, Verdict::Same},
        {"the weak and strong forms of one ETag",
         {"W/\"a\"", day},
         {"\"a\"", day},
         Verdict::Same,
         Verdict::Same},
        {"the strong and weak forms of one ETag",
         {"\"a\"", ""},
         {"W/\"a\"", ""},
         Verdict::Same,
         Verdict::Same},
        // A weak tag promises no bytes: the Last-Modified beside it still counts.
        {"the same weak ETag, another Last-Modified",
         {"W/\"a\"", day},
         {"W/\"a\"", nextDay},
         Verdict::NewVersion,
         Verdict::Unproven},
        {"Last-Modified only, the same", {"", day}, {"", day}, Verdict::Same, Verdict::Same},
        {"Last-Modified only, another", {"", day}, {"", nextDay}, Verdict::NewVersion, Verdict::Unproven},
        {"Last-Modified only, an answer with an ETag alone",
         {"", day},
         {"\"b\"", ""},
         Verdict::Same,
         Verdict::Same},
        {"no validators at all", {"", ""}, {"\"b\"", nextDay}, Verdict::Same, Verdict::Same},
        {"an answer without validators", {"\"a\"", day}, {"", ""}, Verdict::Same, Verdict::Same},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteVersion plain;
        EXPECT_EQ(plain.judge(c.own, c.answer, false), c.withoutDigest);
        EXPECT_FALSE(plain.mayMix());
        EXPECT_TRUE(plain.ifRangeNamesFile());

        RemoteVersion checked;
        EXPECT_EQ(checked.judge(c.own, c.answer, true), c.withDigest);
        const bool taken = c.withDigest == Verdict::Unproven;
        EXPECT_EQ(checked.mayMix(), taken);
        EXPECT_EQ(checked.ifRangeNamesFile(), !taken);
    }
}

TEST(RemoteVersionTest, ATakenValidatorIsRememberedUntilTheFileIsWrittenAnew) {
    RemoteVersion version;
    const Validators own{"\"a\"", ""};
    ASSERT_EQ(version.judge(own, {"\"b\"", ""}, true), Verdict::Unproven);
    // Later answers with the download's own validator do not undo what went into the file.
    EXPECT_EQ(version.judge(own, {"\"a\"", ""}, true), Verdict::Same);
    EXPECT_TRUE(version.mayMix());
    EXPECT_FALSE(version.ifRangeNamesFile());
    version.forget();
    EXPECT_FALSE(version.mayMix());
    EXPECT_TRUE(version.ifRangeNamesFile());
}

// A Last-Modified is a date, whatever its age and whichever of the formats
// HTTP allows it comes in; one instant is one version.
TEST(RemoteVersionTest, LastModifiedValuesAreComparedAsDates) {
    const std::string imf = "Sun, 06 Nov 1994 08:49:37 GMT";
    struct Case {
        const char* name;
        std::string answer;
        bool other;
    };
    const Case cases[] = {
        {"the same text", imf, false},
        {"the same instant, RFC 850", "Sunday, 06-Nov-94 08:49:37 GMT", false},
        {"the same instant, asctime", "Sun Nov  6 08:49:37 1994", false},
        {"one second later", "Sun, 06 Nov 1994 08:49:38 GMT", true},
        {"one second later, RFC 850", "Sunday, 06-Nov-94 08:49:38 GMT", true},
        {"one second later, asctime", "Sun Nov  6 08:49:38 1994", true},
        {"a text that is no date", "yesterday-ish", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(!sameDate(imf, c.answer), c.other);
        EXPECT_EQ(namesOtherVersion({"", imf}, {"", c.answer}), c.other);
        RemoteVersion version;
        EXPECT_EQ(version.judge({"", imf}, {"", c.answer}, false),
                  c.other ? Verdict::NewVersion : Verdict::Same);
    }
    // Two texts that are no dates are the same only when equal.
    EXPECT_TRUE(sameDate("build 7", "build 7"));
    EXPECT_FALSE(sameDate("build 7", "build 8"));
}

}  // namespace
}  // namespace quarn::http
