#include <gtest/gtest.h>

#include "media/Transport.h"

namespace quarn::media {
namespace {

// The kind decides the exit status: the one a plain download of the same
// resource ends with.
TEST(MediaHttpError, KindsWordsAndRetries) {
    struct Case {
        std::int32_t status, code;
        const char* reason;
        std::int32_t kind;
        bool retryable;
        const char* text;
    };
    const Case cases[] = {
        {401, 22, "", unauthorized, false, "HTTP 401 for http://h.test/a/s.ts"},
        {403, 22, "", forbidden, false, "HTTP 403 for http://h.test/a/s.ts"},
        {404, 22, "", notFound, false, "HTTP 404 for http://h.test/a/s.ts"},
        {410, 22, "", notFound, false, "HTTP 410 for http://h.test/a/s.ts"},
        {400, 22, "", badResponse, false, "HTTP 400 for http://h.test/a/s.ts"},
        {429, 22, "", overloaded, true, "HTTP 429 for http://h.test/a/s.ts"},
        {503, 22, "", overloaded, true, "HTTP 503 for http://h.test/a/s.ts"},
        {500, 22, "", transfer, true, "HTTP 500 for http://h.test/a/s.ts"},
        {0, 6, "Could not resolve host", unresolved, true, "Could not resolve host for http://h.test/a/s.ts"},
        {0, 6, "", unresolved, true, "Could not resolve host for http://h.test/a/s.ts"},
        {0, 7, "Connection refused", transfer, true, "Connection refused for http://h.test/a/s.ts"},
        {0, 28, "Connection stalled", timedOut, true, "Connection stalled for http://h.test/a/s.ts"},
        {200, 28, "Connection stalled", timedOut, true, "Connection stalled for http://h.test/a/s.ts"},
        {0, 28, "", timedOut, true, "Connection timed out for http://h.test/a/s.ts"},
        {0, 18, "", transfer, true, "Transferred a partial file for http://h.test/a/s.ts"},
        // Closed by the server without an answer, or while the request went out.
        {0, 52, "", transfer, true, "Server returned nothing (no headers, no data) for http://h.test/a/s.ts"},
        {0, 55, "", transfer, true, "Failed sending data to the peer for http://h.test/a/s.ts"},
        {0, 42, "", transfer, false,
         "Operation was aborted by an application callback for http://h.test/a/s.ts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + "/" + std::to_string(c.code) + " " + c.reason);
        HttpError e(c.status, c.code, 7, "http://h.test/a/s.ts", c.reason);
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.retryable, c.retryable);
        EXPECT_EQ(e.retryAfter, 7);
        EXPECT_EQ(std::string(e.what()), c.text);
    }
    // Credentials in the URL are not shown.
    EXPECT_EQ(std::string(HttpError(404, 22, 0, "http://user:secret@h.test/s.ts").what()),
              "HTTP 404 for http://h.test/s.ts");
}

}  // namespace
}  // namespace quarn::media
