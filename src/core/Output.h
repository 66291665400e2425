#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "core/File.h"
#include "core/WorkerPool.h"

namespace quarn {

// An HTTP download's output file, driven from the event-loop thread without
// blocking it: each operation queues a job on this file's strand of the worker
// pool and returns at once; jobs run one at a time in the order asked, and the
// completion runs on the event loop. Jobs hold the `File`, never the `Output`.
class Output {
public:
    using Completion = std::function<void(std::error_code)>;

    Output(WorkerPool& pool, std::string path);

    const std::string& path() const { return path_; }
    // `File::guard` for the opens to come; call before the first of them.
    void guard(std::string directory, bool picked) { file_->guard(std::move(directory), picked); }
    // `File::directory`, once an open has completed.
    Directory directory() const { return file_->directory(); }
    // `File::sharedLock`, once an open has completed.
    WriterLock sharedLock() const { return file_->sharedLock(); }
    // `File::identity`, once an open has completed.
    FileIdentity identity() const { return file_->identity(); }
    // The opens to come mark the file with `mark` (core/FileMark.h) where it
    // has no birth time; `marked` is the mark the last completed open set,
    // empty when none was asked or the file system keeps none.
    void markAs(std::string mark) { mark_ = std::move(mark); }
    const std::string& marked() const { return *marked_; }

    // Opens (creating missing directories) and, for a positive length, allocates.
    // `first`, when given, runs in the same job before the file is touched:
    // what must be on record before the file exists costs no hand-off of its own.
    void open(bool truncate, Allocation allocation, std::int64_t length, std::function<void()> first,
              Completion done);
    void open(bool truncate, Allocation allocation, std::int64_t length, Completion done) {
        open(truncate, allocation, length, nullptr, std::move(done));
    }
    void open(bool truncate, bool preallocate, std::int64_t length, Completion done) {
        open(truncate, preallocate ? Allocation::Zeroed : Allocation::Sparse, length, std::move(done));
    }
    // The same for a name that must be new (`File::create`): file_exists when
    // anything is there already.
    void create(Allocation allocation, std::int64_t length, std::function<void()> first, Completion done);
    // `File::openDevice`.
    void openDevice(Completion done);
    // Fails with bad_file_descriptor unless the file is open.
    void write(std::int64_t offset, std::string bytes, Completion done);
    // The same; the completion gets the bytes back, for their buffer to be used again.
    void write(std::int64_t offset, std::string bytes,
               std::function<void(std::error_code, std::string)> done);
    // Makes everything written so far durable, so resume data may count it.
    // `reached` runs on the event loop once every write asked before has
    // completed and before any asked after completes; `done` runs once those
    // writes are on stable storage. The sync runs beside the strand: writes
    // asked meanwhile do not wait for it.
    void flush(std::function<void()> reached, Completion done);
    void flush(Completion done) { flush(nullptr, std::move(done)); }
    // Ends a zero-fill of a running `open` at its next block; always succeeds.
    void close(Completion done);

private:
    template <typename Job>
    void queue(Job job, Completion done);

    WorkerPool& pool_;
    WorkerPool::Strand strand_;
    std::string path_;
    std::shared_ptr<File> file_;
    std::string mark_;
    std::shared_ptr<std::string> marked_ = std::make_shared<std::string>();
};

}  // namespace quarn
