/*
 * Checks the retry notice text, built from the reason, try number, try limit, delay in
 * milliseconds and whether another mirror comes next, and checks that RetryNotices logs only the
 * first failure of each kind.
 */
#include <gtest/gtest.h>

#include "http/RetryNotice.h"
#include "support/LogCapture.h"

namespace quarn::http {
namespace {

TEST(RetryNoticeTest, SaysWhetherAndWhenItTriesAgain) {
    struct Case {
        const char* name;
        std::int64_t tries, maxTries, delayMs;
        bool otherMirror;
        const char* expected;
    };
    // A limit of 5 allows 4 retries, and a limit of 0 shows no count. 650 ms shows as 0.7 s. The
    // last allowed try gives no text.
    const Case cases[] = {
        {"first of five", 1, 5, 1000, false, "refused; retry 1 of 4 in 1 s"},
        {"fraction of a second", 1, 5, 650, false, "refused; retry 1 of 4 in 0.7 s"},
        {"long wait", 6, 0, 23456, false, "refused; retry 6 in 23 s"},
        {"another mirror", 1, 5, 0, true, "refused; trying another mirror"},
        {"tries used up", 5, 5, 1000, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(retryNoticeText("refused", c.tries, c.maxTries, c.delayMs, c.otherMirror), c.expected);
    }
}

TEST(RetryNoticeTest, OnlyTheFirstFailureOfEachKindIsANotice) {
    test::LogCapture capture(log::Level::Notice);
    RetryNotices notices;
    notices.failed("g", "Failed to connect to 127.0.0.1 port 9 after 0 ms: refused", 1, 5, 1000, false);
    // This differs from the first failure only in its milliseconds, so it is the same kind and is
    // not logged.
    notices.failed("g", "Failed to connect to 127.0.0.1 port 9 after 12 ms: refused", 2, 5, 2000, false);
    notices.failed("g", "HTTP 500", 3, 5, 4000, false);
    // After HTTP 500, HTTP 502 counts as the same kind too.
    notices.failed("g", "HTTP 502", 4, 5, 8000, false);
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{
                  "g: Failed to connect to 127.0.0.1 port 9 after 0 ms: refused; retry 1 of 4 in 1 s",
                  "g: HTTP 500; retry 3 of 4 in 4 s"}));
}

}  // namespace
}  // namespace quarn::http
