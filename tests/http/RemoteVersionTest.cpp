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
        {"an answer without an ETag", {"\"a\"", day}, {"", nextDay}, Verdict::Same, Verdict::Same},
        {"Last-Modified only, the same", {"", day}, {"", day}, Verdict::Same, Verdict::Same},
        {"Last-Modified only, another", {"", day}, {"", nextDay}, Verdict::NewVersion, Verdict::Unproven},
        {"Last-Modified only, an answer with an ETag alone",
         {"", day},
         {"\"b\"", ""},
         Verdict::Same,
         Verdict::Same},
        {"no validators at all", {"", ""}, {"\"b\"", nextDay}, Verdict::Same, Verdict::Same},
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

}  // namespace
}  // namespace quarn::http
