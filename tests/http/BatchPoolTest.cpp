#include <gtest/gtest.h>

#include "http/BatchPool.h"

namespace quarn::http {
namespace {

TEST(BatchPoolTest, HandsOutWholeBatchesAndKeepsOnlyAFewIdle) {
    BatchPool pool(4096, 2);
    std::string a = pool.take(), b = pool.take(), c = pool.take();
    for (const auto* buffer : {&a, &b, &c}) {
        EXPECT_TRUE(buffer->empty());
        EXPECT_GE(buffer->capacity(), 4096u);
    }
    a.assign(4096, 'a');
    const char* aData = a.data();
    const char* bData = b.data();
    pool.give(std::move(a));
    pool.give(std::move(b));
    pool.give(std::move(c));  // one more than it keeps
    std::string grown(10000, 'g');
    pool.give(std::move(grown));  // larger than a batch: back to the allocator

    std::string first = pool.take(), second = pool.take();
    EXPECT_TRUE(first.empty()) << "a returned buffer comes back emptied";
    EXPECT_EQ(first.data(), bData);
    EXPECT_EQ(second.data(), aData);
    EXPECT_LT(pool.take().capacity(), 10000u);
}

}  // namespace
}  // namespace quarn::http
