#pragma once

#include <openssl/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Digest.h"

namespace quarn::media {

// Digests bodies on a thread of its own, so that the thread receiving them
// only copies their bytes. Each body is fed in order, the bodies of several
// transfers interleaved, and one body's digest is waited for when it ends.
// At most kBacklog bytes wait at once: a body fed faster than the thread
// digests waits for room. Created and fed by one thread (a Transport's); its
// bodies must end before it does.
class DigestWorker {
public:
    static constexpr std::size_t kBlock = 256 * 1024;
    static constexpr std::size_t kBacklog = 4 * 1024 * 1024;

private:
    struct Job;

public:
    // One body's digest in the making. Dropped before `finish`, its bytes
    // still waiting are dropped with it.
    class Body {
    public:
        Body(DigestWorker& worker, const EVP_MD* md);
        ~Body();
        Body(const Body&) = delete;
        Body& operator=(const Body&) = delete;

        void update(const char* data, std::size_t size);
        // Begins again, forgetting what was fed.
        void restart();
        // Lower-case hexadecimal, once every byte fed is digested; empty after
        // a failure, or when there was no thread to digest on.
        std::string finish();

    private:
        void flush();

        DigestWorker& worker_;
        std::shared_ptr<Job> job_;  // null without a thread
        std::unique_ptr<char[]> filling_;
        std::size_t filled_ = 0;
    };

    DigestWorker() = default;
    // Drops what waits and joins the thread.
    ~DigestWorker();
    DigestWorker(const DigestWorker&) = delete;
    DigestWorker& operator=(const DigestWorker&) = delete;

private:
    struct Item {
        enum What { Bytes, Restart, Finish };
        Item(std::shared_ptr<Job> job, What what, std::unique_ptr<char[]> block = {}, std::size_t size = 0)
            : job(std::move(job)), what(what), block(std::move(block)), size(size) {}
        std::shared_ptr<Job> job;
        What what;
        std::unique_ptr<char[]> block;
        std::size_t size;
    };

    // False when no thread could be started.
    bool start();
    void run();
    std::unique_ptr<char[]> takeBlock();
    void recycle(std::unique_ptr<char[]> block);
    // Waits for room for `item` first.
    void push(Item item);
    // Forgets the items of `job` that wait; the one being digested goes on.
    void drop(const Job& job);

    std::mutex mutex_;
    std::condition_variable work_;  // the thread waits for items
    std::condition_variable room_;  // the feeder waits for room or a finished digest
    std::deque<Item> queue_;
    std::size_t queued_ = 0;  // bytes of the items waiting or being digested
    std::vector<std::unique_ptr<char[]>> spare_;
    bool stopping_ = false;
    bool failed_ = false;
    std::thread thread_;
};

}  // namespace quarn::media
