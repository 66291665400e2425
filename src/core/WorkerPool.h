#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <utility>

namespace quarn {

// Four threads for blocking file work and hashing. Every job posts its result
// back to the event loop; the count of jobs in flight rises when a job is
// queued and falls on the event-loop thread just before its completion runs,
// so a completion that never runs (the loop has stopped) leaves it raised.
class WorkerPool {
public:
    using Executor = boost::asio::thread_pool::executor_type;
    using Strand = boost::asio::strand<Executor>;

    explicit WorkerPool(boost::asio::io_context& loop, std::size_t threads = 4);
    // Lets the jobs already queued run to their end.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    Executor executor() { return pool_.get_executor(); }
    // Jobs queued through one strand run one at a time, in order.
    Strand makeStrand() { return boost::asio::make_strand(pool_.get_executor()); }
    boost::asio::io_context& loop() { return loop_; }

    std::int64_t jobsInFlight() const { return jobs_.load(); }

    // Runs `job()` on `where` (the pool or one of its strands) and then
    // `done(result)` on the event loop. Jobs must not throw: an exception on a
    // pool thread ends the process.
    template <typename Where, typename Job, typename Done>
    void submit(const Where& where, Job job, Done done) {
        jobs_.fetch_add(1);
        boost::asio::post(where, [this, job = std::move(job), done = std::move(done)]() mutable {
            auto result = job();
            boost::asio::post(loop_, [this, result = std::move(result), done = std::move(done)]() mutable {
                jobs_.fetch_sub(1);
                done(std::move(result));
            });
        });
    }

    // Waits until every queued job has run, then ends the threads.
    void join();

private:
    boost::asio::io_context& loop_;
    boost::asio::thread_pool pool_;
    std::atomic<std::int64_t> jobs_{0};
};

}  // namespace quarn
