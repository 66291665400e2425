#include "media/DigestWorker.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "core/Log.h"

namespace quarn::media {

struct DigestWorker::Job {
    explicit Job(const EVP_MD* md) : digest(md) {}
    StreamDigest digest;  // the thread's alone once the job is queued
    std::string result;   // the thread's until `done`
    bool done = false;    // under the worker's mutex
};

DigestWorker::Body::Body(DigestWorker& worker, const EVP_MD* md) : worker_(worker) {
    if (worker_.start()) job_ = std::make_shared<Job>(md);
}

DigestWorker::Body::~Body() {
    if (job_) worker_.drop(*job_);
    if (filling_) worker_.recycle(std::move(filling_));
}

void DigestWorker::Body::update(const char* data, std::size_t size) {
    if (!job_) return;
    while (size > 0) {
        if (!filling_) filling_ = worker_.takeBlock();
        const std::size_t n = std::min(size, kBlock - filled_);
        std::memcpy(filling_.get() + filled_, data, n);
        filled_ += n;
        data += n;
        size -= n;
        if (filled_ == kBlock) flush();
    }
}

void DigestWorker::Body::flush() {
    if (filled_ == 0) return;
    worker_.push(Item(job_, Item::Bytes, std::move(filling_), filled_));
    filled_ = 0;
}

void DigestWorker::Body::restart() {
    if (!job_) return;
    filled_ = 0;
    worker_.drop(*job_);
    worker_.push(Item(job_, Item::Restart));
}

std::string DigestWorker::Body::finish() {
    if (!job_) return {};
    flush();
    worker_.push(Item(job_, Item::Finish));
    std::shared_ptr<Job> job = std::move(job_);
    std::unique_lock lock(worker_.mutex_);
    worker_.room_.wait(lock, [&] { return job->done || worker_.stopping_; });
    return job->done ? std::move(job->result) : std::string();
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
        lock.unlock();
        Job& job = *item.job;
        switch (item.what) {
            case Item::Bytes:
                job.digest.update(item.block.get(), item.size);
                break;
            case Item::Restart:
                job.digest.restart();
                break;
            case Item::Finish:
                job.result = job.digest.finish();
                break;
        }
        lock.lock();
        queued_ -= item.size;
        if (item.what == Item::Finish) job.done = true;
        if (item.block && spare_.size() < kBacklog / kBlock) spare_.push_back(std::move(item.block));
        // A dropped body's job ends here, with the last item it had.
        item.job.reset();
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
    std::lock_guard lock(mutex_);
    if (spare_.size() < kBacklog / kBlock) spare_.push_back(std::move(block));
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

void DigestWorker::drop(const Job& job) {
    std::lock_guard lock(mutex_);
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (it->job.get() != &job) {
            ++it;
            continue;
        }
        queued_ -= it->size;
        if (it->block && spare_.size() < kBacklog / kBlock) spare_.push_back(std::move(it->block));
        it = queue_.erase(it);
    }
}

}  // namespace quarn::media
