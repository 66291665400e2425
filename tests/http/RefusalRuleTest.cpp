/*
 * Table checks of two rules: looksRefused, which sorts a failed transfer's CURLcode, HTTP status
 * and error text into refused or not, and refusalIsCap, which reads a refusal as a connection cap
 * only from its context.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "http/RefusalRule.h"

namespace quarn::http {
namespace {

constexpr std::int64_t second = 1'000'000'000;

TEST(RefusalRule, WhatEndsAConnectionLikeARefusal) {
    struct Case {
        const char* name;
        CURLcode result;
        int status;
        std::string text;
        bool refused;
    };
    // Resets, closes without an answer, 503, 429 and a withheld SSH banner count like a refused
    // connection; 404, 500, timeouts and unresolved names do not.
    const Case cases[] = {
        {"connection refused", CURLE_COULDNT_CONNECT, 0, "Connection refused", true},
        {"closed before an answer (nginx 444)", CURLE_GOT_NOTHING, 0, "", true},
        {"reset", CURLE_RECV_ERROR, 0, "", true},
        {"503", CURLE_HTTP_RETURNED_ERROR, 503, "", true},
        {"429", CURLE_HTTP_RETURNED_ERROR, 429, "", true},
        {"SSH greeting withheld", CURLE_SSH, 0, "Failed getting banner", true},
        {"404", CURLE_HTTP_RETURNED_ERROR, 404, "", false},
        {"500", CURLE_HTTP_RETURNED_ERROR, 500, "", false},
        {"timeout", CURLE_OPERATION_TIMEDOUT, 0, "", false},
        {"name not resolved", CURLE_COULDNT_RESOLVE_HOST, 0, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(looksRefused(c.result, c.status, c.text), c.refused);
    }
}

// A cap turns connections away while the others go on delivering; a restart
// drops the ones delivering and refuses the next until it is back.
TEST(RefusalRule, ACapOnlyWhileOthersDeliverAndNoneWasJustCut) {
    struct Case {
        const char* name;
        RefusalContext context;
        bool cap;
    };
    // sinceCut is nanoseconds since the last cut, or -1 when there was none; 10 ms or 1 s after a
    // cut, or with nothing serving, the refusal is not a cap.
    const Case cases[] = {
        {"others deliver, none ever cut", {.serving = 3, .sinceCut = -1}, true},
        {"others deliver, the last cut long ago", {.serving = 3, .sinceCut = 30 * second}, true},
        {"just after a cut: drops not handled yet", {.serving = 3, .sinceCut = second / 100}, false},
        {"a second after a cut", {.serving = 1, .sinceCut = second}, false},
        {"nothing delivers", {.serving = 0, .sinceCut = -1}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusalIsCap(c.context), c.cap);
    }
}

}  // namespace
}  // namespace quarn::http
