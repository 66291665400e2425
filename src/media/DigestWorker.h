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
// mostly only copies their bytes. Each body's bytes are digested in the order
// they were fed, the bodies of several transfers interleaved. When a body
// ends, what its thread has not reached yet is digested by the feeder, which
// would only wait otherwise. At most kBacklog bytes wait at once: a feeder
// faster than the thread waits for room. Created and fed by one thread (a
// Transport's); its bodies must end before it does.
class DigestWorker {
public:
    static constexpr std::size_t kBlock = 64 * 1024;
    static constexpr std::size_t kBacklog = 4 * 1024 * 1024;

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
        // Lower-case hexadecimal of every byte fed; empty after a failure, or
        // when there was no thread to digest on. Feeding then ends.
        std::string finish();

    private:
        DigestWorker& worker_;
        std::shared_ptr<StreamDigest> digest_;  // null without a thread, or once finished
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
        std::shared_ptr<StreamDigest> digest;
        std::unique_ptr<char[]> block;
        std::size_t size = 0;
    };

    // False when no thread could be started.
    bool start();
    void run();
    std::unique_ptr<char[]> takeBlock();
    // Under `mutex_`.
    void recycle(std::unique_ptr<char[]> block);
    // Waits for room first.
    void push(Item item);
    // Takes the items of `digest` out of the queue, in their order, once the
    // thread is not digesting one of them: `digest` is then the caller's alone.
    std::vector<Item> claim(const StreamDigest& digest);
    // Under `mutex_`: the items of `digest` that wait, in their order.
    std::vector<Item> take(const StreamDigest& digest);

    std::mutex mutex_;
    std::condition_variable work_;  // the thread waits for items
    std::condition_variable room_;  // the feeder waits for room, or for the thread to leave a digest
    std::deque<Item> queue_;
    std::size_t queued_ = 0;                 // bytes of the items waiting or being digested
    const StreamDigest* current_ = nullptr;  // the digest the thread is feeding
    std::vector<std::unique_ptr<char[]>> spare_;
    bool stopping_ = false;
    bool failed_ = false;
    std::thread thread_;
};

}  // namespace quarn::media
