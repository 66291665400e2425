#include <gtest/gtest.h>

#include "media/Transport.h"

namespace quarn::media {
namespace {

TEST(MediaHttpError, KindsAndRetries) {
    struct Case {
        std::int32_t status, code;
        std::int32_t kind;
        bool retryable;
    };
    const Case cases[] = {
        {401, 22, unauthorized, false}, {403, 22, unauthorized, false}, {404, 22, notFound, false},
        {429, 22, transfer, true},      {500, 22, transfer, true},      {503, 22, transfer, true},
        {0, 6, transfer, true},         {0, 7, transfer, true},         {0, 18, transfer, true},
        {0, 28, transfer, true},        {0, 56, transfer, true},        {0, 42, transfer, false},
        {200, 23, transfer, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + "/" + std::to_string(c.code));
        HttpError e(c.status, c.code, 7);
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.retryable, c.retryable);
        EXPECT_EQ(e.retryAfter, 7);
        EXPECT_EQ(std::string(e.what()), "Media HTTP request failed: status=" + std::to_string(c.status) +
                                             " curl=" + std::to_string(c.code));
    }
}

}  // namespace
}  // namespace quarn::media
