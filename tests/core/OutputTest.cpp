/*
 * Tests Output, which runs file opens, writes, flushes and closes as jobs on a WorkerPool and
 * posts each completion back to the fixture's io_context. The test thread runs that loop, so
 * record() and the write callbacks check that completions arrive there. The cases cover calls made
 * before open or after close, in-order completion of many queued writes, handing a write's buffer
 * back, where a flush falls among writes, a close cutting a preallocation short, and completions
 * that never run when the loop is not run.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

#include "core/Output.h"
#include "support/RunLoop.h"
#include "support/TempDir.h"

namespace quarn {
namespace {

using test::readFile;
using test::TempDir;

class OutputTest : public ::testing::Test {
protected:
    template <typename Predicate>
    bool runUntil(Predicate done) {
        // Returns whether done became true before test::runLoopUntil gave up, which the
        // ASSERT_TRUE calls rely on.
        return test::runLoopUntil(loop, done);
    }

    // Records a completion and checks it runs on the event-loop thread.
    Output::Completion record(std::vector<std::error_code>& results) {
        // The lambda holds results by reference, so the vector must outlive every completion the
        // test waits for.
        return [this, &results](std::error_code ec) {
            EXPECT_EQ(std::this_thread::get_id(), loopThread);
            results.push_back(ec);
        };
    }

    // Every output file is placed inside the per-test temporary directory.
    std::string path(const char* name) { return (dir / name).string(); }

    TempDir dir;
    boost::asio::io_context loop;
    // Captured while the fixture is built on the test thread, which is also the thread that runs
    // the loop.
    std::thread::id loopThread = std::this_thread::get_id();
    // Declared after loop so the loop exists when the pool is built; members are destroyed in
    // reverse order, so the pool goes before the loop.
    WorkerPool pool{loop};
};

// A length of -1 means unknown and allocates nothing, and 0 leaves an empty file. 5 << 20 =
// 5242880 gives a file of that size. st_blocks counts 512-byte units, so under 1 MiB of blocks
// shows that the length was set without writing data.
TEST_F(OutputTest, OpenAllocatesOnlyForKnownLength) {
    struct Case {
        const char* name;
        std::int64_t length;
        std::int64_t size;
    } cases[] = {{"unknown", -1, 0}, {"zero", 0, 0}, {"known", 5 << 20, 5 << 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto output = std::make_shared<Output>(pool, path(c.name));
        std::vector<std::error_code> results;
        output->open(true, false, c.length, record(results));
        ASSERT_TRUE(runUntil([&] { return results.size() == 1; }));
        EXPECT_FALSE(results[0]);
        struct stat st {};
        ASSERT_EQ(::stat(path(c.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_size, c.size);
        EXPECT_LT(st.st_blocks * 512, 1 << 20);  // sparse
    }
    // All of the open jobs have finished and had their completions run.
    EXPECT_EQ(pool.jobsInFlight(), 0);
}

// The write and flush issued before open, and the write after close, each fail with
// bad_file_descriptor. The completions arrive in call order, six in all.
TEST_F(OutputTest, WritesNeedAnOpenFile) {
    auto output = std::make_shared<Output>(pool, path("f"));
    std::vector<std::error_code> results;
    output->write(0, "early", record(results));
    output->flush(record(results));
    output->open(false, false, -1, record(results));
    output->write(0, "kept", record(results));
    output->close(record(results));
    output->write(0, "late", record(results));
    ASSERT_TRUE(runUntil([&] { return results.size() == 6; }));
    const std::error_code badFd = std::make_error_code(std::errc::bad_file_descriptor);
    EXPECT_EQ(results, (std::vector<std::error_code>{badFd, badFd, {}, {}, {}, badFd}));
    // Only the write between open and close reached the file.
    EXPECT_EQ(readFile(dir / "f"), "kept");
}

TEST_F(OutputTest, BackToBackWritesCompleteAndLandInOrder) {
    auto output = std::make_shared<Output>(pool, path("f"));
    std::vector<int> order;
    output->open(true, false, -1, [](std::error_code ec) { EXPECT_FALSE(ec); });
    constexpr int count = 200;
    // Write i is 4096 - i bytes long, so each one is shorter than the one before. Only the last
    // write, i = 199 of 3897 bytes of 'a' + 17 = 'r', covers the first 3897 bytes; the bytes
    // beyond it hold earlier letters.
    for (int i = 0; i < count; ++i) {
        // Every write covers the same bytes, so the file shows which ran last.
        output->write(0, std::string(4096 - i, static_cast<char>('a' + i % 26)), [&, i](std::error_code ec) {
            EXPECT_FALSE(ec);
            EXPECT_EQ(std::this_thread::get_id(), loopThread);
            order.push_back(i);
        });
    }
    bool closed = false;
    output->close([&](std::error_code) { closed = true; });
    ASSERT_TRUE(runUntil([&] { return closed; }));
    ASSERT_EQ(order.size(), static_cast<std::size_t>(count));
    // The completions run in the order the writes were issued.
    for (int i = 0; i < count; ++i) ASSERT_EQ(order[i], i);
    auto content = readFile(dir / "f");
    const char last = static_cast<char>('a' + (count - 1) % 26);
    // Had a longer earlier write run after the last one, its letter would show within these 3897
    // bytes.
    EXPECT_EQ(content.substr(0, 4096 - (count - 1)), std::string(4096 - (count - 1), last));
    EXPECT_EQ(pool.jobsInFlight(), 0);
}

// A write hands its bytes back with the completion, so that their buffer can
// take the next batch; also when the write failed.
TEST_F(OutputTest, WrittenBytesComeBackInTheirBuffer) {
    auto output = std::make_shared<Output>(pool, path("f"));
    struct Returned {
        std::error_code error;
        std::string bytes;
        const char* data;
    };
    std::vector<Returned> returned;
    // Each completion records the data pointer of the buffer that went in, so the returned string
    // can be checked for being the same buffer.
    auto keep = [&](const char* data) {
        return [&, data](std::error_code ec, std::string bytes) {
            EXPECT_EQ(std::this_thread::get_id(), loopThread);
            returned.push_back({ec, std::move(bytes), data});
        };
    };
    std::string early(100, 'x');
    // The pointer is taken before the move hands the string to write().
    const char* earlyData = early.data();
    output->write(0, std::move(early), keep(earlyData));
    output->open(true, false, -1, [](std::error_code ec) { EXPECT_FALSE(ec); });
    std::string batch;
    batch.reserve(1 << 20);
    batch.assign(300000, 'b');
    const char* batchData = batch.data();
    // Writing at offset 5 leaves bytes 0..4 unwritten, and they read back as five NUL bytes.
    output->write(5, std::move(batch), keep(batchData));
    bool closed = false;
    output->close([&](std::error_code) { closed = true; });
    ASSERT_TRUE(runUntil([&] { return closed; }));
    ASSERT_EQ(returned.size(), 2u);
    // The write issued before open failed, yet it still handed back its bytes.
    EXPECT_EQ(returned[0].error, std::errc::bad_file_descriptor);
    EXPECT_FALSE(returned[1].error);
    for (const auto& r : returned) EXPECT_EQ(r.bytes.data(), r.data) << "the same buffer, not a copy";
    EXPECT_EQ(returned[1].bytes.size(), 300000u);
    EXPECT_GE(returned[1].bytes.capacity(), 1u << 20);
    EXPECT_EQ(readFile(dir / "f"), std::string(5, '\0') + std::string(300000, 'b'));
    EXPECT_EQ(pool.jobsInFlight(), 0);
}

// A flush marks its place among the writes: what completed before `reached`
// is what the sync covers. Its sync does not hold back the writes behind it,
// and a close right after it does not disturb it.
TEST_F(OutputTest, FlushMarksItsPlaceAmongTheWrites) {
    auto output = std::make_shared<Output>(pool, path("f"));
    std::vector<std::string> events;
    output->open(true, false, -1, [](std::error_code ec) { EXPECT_FALSE(ec); });
    auto write = [&](std::int64_t offset, const char* name) {
        output->write(offset, name, [&events, name](std::error_code ec) {
            EXPECT_FALSE(ec);
            events.push_back(name);
        });
    };
    write(0, "before");
    // The first callback runs when the flush has reached its place after "before"; the second runs
    // once the sync has finished.
    output->flush([&] { events.push_back("reached"); },
                  [&](std::error_code ec) {
                      EXPECT_FALSE(ec);
                      events.push_back("durable");
                  });
    write(6, "after");
    bool closed = false;
    output->close([&](std::error_code) { closed = true; });
    // Waits for the close and all four events, since "after" and "durable" may come in either
    // order.
    ASSERT_TRUE(runUntil([&] { return closed && events.size() == 4; }));
    ASSERT_EQ(events[0], "before");
    ASSERT_EQ(events[1], "reached");
    // Only "before" then "reached" are fixed; "after" and "durable" need only both appear.
    EXPECT_NE(std::find(events.begin(), events.end(), "after"), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), "durable"), events.end());
    EXPECT_EQ(readFile(dir / "f"), "beforeafter");
    EXPECT_EQ(pool.jobsInFlight(), 0);
}

TEST_F(OutputTest, CloseCutsAPreallocationShort) {
    // A pool with one thread runs its jobs one at a time, in order.
    WorkerPool single{loop, 1};
    // Hold the only thread so that both jobs are queued before either runs.
    std::promise<void> release;
    // The job waits on a shared_future copy of the promise and returns 0 through the comma
    // operator; its completion does nothing.
    single.submit(
        single.executor(), [gate = release.get_future().share()] { return gate.wait(), 0; }, [](int) {});
    auto output = std::make_shared<Output>(single, path("big"));
    std::vector<std::string> events;
    // Asks for a 1 GiB preallocation (std::int64_t(1) << 30), queued behind the gate job.
    output->open(true, true, std::int64_t(1) << 30, [&](std::error_code ec) {
        EXPECT_FALSE(ec);
        events.push_back("open");
    });
    output->close([&](std::error_code ec) {
        EXPECT_FALSE(ec);
        events.push_back("close");
    });
    // Releasing the gate lets the queued open and close run in turn.
    release.set_value();
    ASSERT_TRUE(runUntil([&] { return events.size() == 2; }));
    EXPECT_EQ(events, (std::vector<std::string>{"open", "close"}));
    // The open still succeeds first, but the file ends empty: the close cut the 1 GiB
    // preallocation short.
    EXPECT_EQ(std::filesystem::file_size(dir / "big"), 0u);
    // Also waits for the gate job's own completion before the local pool is destroyed.
    EXPECT_TRUE(runUntil([&] { return single.jobsInFlight() == 0; }));
}

TEST_F(OutputTest, CompletionsOfAStoppedLoopNeverRun) {
    auto output = std::make_shared<Output>(pool, path("f"));
    bool called = false;
    output->open(true, false, -1, [&](std::error_code) { called = true; });
    pool.join();  // the job has run and posted its completion; the loop never runs it
    // join() ran the open on a pool thread and its completion was posted, but the loop never ran.
    // The job therefore still counts as in flight, and the callback never ran.
    EXPECT_EQ(pool.jobsInFlight(), 1);
    EXPECT_FALSE(called);
    // The file exists, so the open itself did take place.
    EXPECT_TRUE(std::filesystem::exists(dir / "f"));
}

}  // namespace
}  // namespace quarn
