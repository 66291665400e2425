/*
 * Checks that fail throws an Error whose message fills each {} with the next argument and keeps
 * the given code, and that error codes convert to fixed integers.
 */
#include <gtest/gtest.h>

#include "core/Error.h"

namespace quarn {
namespace {

TEST(ErrorTest, FailFormatsTemplateAndKeepsCode) {
    try {
        fail(ErrorCode::Failed, "GID {} is not a stopped task", "00000000000000ab");
        FAIL() << "fail returned";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "GID 00000000000000ab is not a stopped task");
        EXPECT_EQ(e.code, ErrorCode::Failed);
    }
}

TEST(ErrorTest, CodesKeepTheirNumbers) {
    EXPECT_EQ(toInt(ErrorCode::BadInput), 28);
    EXPECT_EQ(toInt(ErrorCode::Removed), 31);
    EXPECT_EQ(toInt(ErrorCode::ChecksumMismatch), 32);
}

}  // namespace
}  // namespace quarn
