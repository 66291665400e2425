/*
 * Body copies fed bytes into 64 KiB blocks and queues each full block for one background thread.
 * That thread updates the block's digest outside the lock, then hands the block back to a spare
 * pool of at most 64 blocks. queued_ counts the bytes waiting or in flight, and push blocks on
 * room_ while one more block would pass 4 MiB. The thread records the digest it is updating in
 * current_; claim waits for it to move on, so restart and finish can then update that digest on
 * the feeder's thread. The thread starts with the first Body, and if it cannot start, every Body
 * stays inert.
 */
#include "media/DigestWorker.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "core/Log.h"

namespace quarn::media {

DigestWorker::Body::Body(DigestWorker& worker, const EVP_MD* md) : worker_(worker) {
    // Every new Body calls start, but the thread is spawned only once, and after a failed spawn it
    // is never tried again.
    if (worker_.start()) digest_ = std::make_shared<StreamDigest>(md);
}

DigestWorker::Body::~Body() {
    std::lock_guard lock(worker_.mutex_);
    // An item the thread is digesting keeps the digest alive until it is done.
    if (digest_) {
        // take, unlike claim, does not wait for the thread to leave this digest, so dropping a
        // body never blocks on it.
        for (Item& item : worker_.take(*digest_)) worker_.recycle(std::move(item.block));
        worker_.room_.notify_all();
    }
    worker_.recycle(std::move(filling_));
}

void DigestWorker::Body::update(const char* data, std::size_t size) {
    if (!digest_) return;
    while (size > 0) {
        if (!filling_) filling_ = worker_.takeBlock();
        // Example: with 60 KiB already filled and 10 KiB fed, 4 KiB completes and queues this
        // block, and the other 6 KiB start a new one.
        const std::size_t n = std::min(size, kBlock - filled_);
        std::memcpy(filling_.get() + filled_, data, n);
        filled_ += n;
        data += n;
        size -= n;
        if (filled_ == kBlock) {
            worker_.push({digest_, std::move(filling_), filled_});
            filled_ = 0;
        }
    }
}

void DigestWorker::Body::restart() {
    if (!digest_) return;
    filled_ = 0;
    // The thread must have left this digest before it is reset, or it could go on updating the
    // state that restart clears.
    std::vector<Item> dropped = worker_.claim(*digest_);
    digest_->restart();
    std::lock_guard lock(worker_.mutex_);
    for (Item& item : dropped) worker_.recycle(std::move(item.block));
}

std::string DigestWorker::Body::finish() {
    if (!digest_) return {};
    std::vector<Item> rest = worker_.claim(*digest_);
    // Queued blocks come first, then the partial block, so bytes reach the digest in the order
    // they were fed.
    for (const Item& item : rest) digest_->update(item.block.get(), item.size);
    if (filled_ > 0) digest_->update(filling_.get(), filled_);
    filled_ = 0;
    {
        std::lock_guard lock(worker_.mutex_);
        for (Item& item : rest) worker_.recycle(std::move(item.block));
    }
    std::string hex = digest_->finish();
    digest_.reset();
    return hex;
}

DigestWorker::~DigestWorker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    room_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool DigestWorker::start() {
    if (thread_.joinable()) return true;
    if (failed_) return false;
    try {
        thread_ = std::thread([this] { run(); });
        return true;
    } catch (const std::system_error& e) {
        // The bodies' digests are then taken from their files.
        log::debug("media: no thread for body digests: {}", e.what());
        failed_ = true;
        return false;
    }
}

void DigestWorker::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        Item item = std::move(queue_.front());
        queue_.pop_front();
        current_ = item.digest.get();
        // Digesting outside the lock lets the feeder queue, claim or take meanwhile; current_
        // keeps claim away from this digest until it is done.
        lock.unlock();
        item.digest->update(item.block.get(), item.size);
        lock.lock();
        current_ = nullptr;
        // Bytes leave queued_ only once digested, so the 4 MiB bound includes the block in hand.
        queued_ -= item.size;
        recycle(std::move(item.block));
        // A dropped body's digest ends here, with the last item it had.
        item.digest.reset();
        room_.notify_all();
    }
}

std::unique_ptr<char[]> DigestWorker::takeBlock() {
    {
        std::lock_guard lock(mutex_);
        if (!spare_.empty()) {
            auto block = std::move(spare_.back());
            spare_.pop_back();
            return block;
        }
    }
    return std::unique_ptr<char[]>(new char[kBlock]);
}

void DigestWorker::recycle(std::unique_ptr<char[]> block) {
    if (block && spare_.size() < kBacklog / kBlock) spare_.push_back(std::move(block));
}

void DigestWorker::push(Item item) {
    {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return stopping_ || queued_ + item.size <= kBacklog; });
        queued_ += item.size;
        queue_.push_back(std::move(item));
    }
    work_.notify_one();
}

std::vector<DigestWorker::Item> DigestWorker::claim(const StreamDigest& digest) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return current_ != &digest; });
    return take(digest);
}

std::vector<DigestWorker::Item> DigestWorker::take(const StreamDigest& digest) {
    std::vector<Item> taken;
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (it->digest.get() != &digest) {
            ++it;
            continue;
        }
        queued_ -= it->size;
        taken.push_back(std::move(*it));
        it = queue_.erase(it);
    }
    return taken;
}

}  // namespace quarn::media
