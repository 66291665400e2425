/*
 * Runs every file operation for one output path as a job on a single strand of the worker pool, so
 * the jobs reach the shared File in the order they were queued. Each job captures the File through
 * its shared pointer, which keeps the File alive until that job ends, and reports through an
 * optional completion. open and create can record a mark and preallocate. flush hands the actual
 * data sync to the general executor, so later strand jobs are not held back. close raises the
 * File's cancelled flag before the queued close itself runs.
 */
#include "core/Output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quarn {

Output::Output(WorkerPool& pool, std::string path)
    : pool_(pool), strand_(pool.makeStrand()), path_(std::move(path)), file_(std::make_shared<File>()) {}

namespace {

// Costs a metadata write (a synchronous one on a "sync" mount), so only
// where no birth time tells the file.
void markOpened(File& file, std::error_code opened, const std::string& mark, std::string& marked) {
    // Cleared on every open, so a skipped or failed mark leaves it empty.
    marked.clear();
    // The mark is attempted only after a successful open, only with a non-empty mark, and only
    // when the file's identity shows no birth time.
    if (!opened && !mark.empty() && file.identity().born == 0 && file.mark(mark)) marked = mark;
}

}  // namespace

template <typename Job>
void Output::queue(Job job, Completion done) {
    // The second callback receives the job's error code; an empty `done` is simply skipped.
    pool_.submit(
        strand_, [file = file_, job = std::move(job)] { return job(*file); },
        [done = std::move(done)](std::error_code ec) {
            if (done) done(ec);
        });
}

void Output::open(bool truncate, Allocation allocation, std::int64_t length, std::function<void()> first,
                  Completion done) {
    queue(
        [path = path_, truncate, allocation, length, first = std::move(first), mark = mark_,
         marked = marked_](File& file) {
            // `first` runs on the strand, just before the file is opened.
            if (first) first();
            auto ec = file.open(path, truncate);
            markOpened(file, ec, mark, *marked);
            // Space is allocated only after a successful open, and only for a positive length.
            if (!ec && length > 0) ec = file.allocate(length, allocation);
            return ec;
        },
        std::move(done));
}

void Output::openDevice(Completion done) {
    queue([path = path_](File& file) { return file.openDevice(path); }, std::move(done));
}

void Output::create(Allocation allocation, std::int64_t length, std::function<void()> first,
                    Completion done) {
    queue(
        [path = path_, allocation, length, first = std::move(first), mark = mark_,
         marked = marked_](File& file) {
            if (first) first();
            auto ec = file.create(path);
            markOpened(file, ec, mark, *marked);
            if (!ec && length > 0) ec = file.allocate(length, allocation);
            return ec;
        },
        std::move(done));
}

void Output::write(std::int64_t offset, std::string bytes, Completion done) {
    queue(
        [offset, bytes = std::move(bytes)](File& file) {
            // A write queued before any successful open fails with bad_file_descriptor.
            if (!file.isOpen()) return std::make_error_code(std::errc::bad_file_descriptor);
            return file.write(static_cast<std::uint64_t>(offset), bytes.data(), bytes.size());
        },
        std::move(done));
}

// Hands the buffer back to `done` along with the result, so the caller gets the bytes back
// afterwards.
void Output::write(std::int64_t offset, std::string bytes,
                   std::function<void(std::error_code, std::string)> done) {
    struct Written {
        std::error_code error;
        std::string bytes;
    };
    pool_.submit(
        strand_,
        [file = file_, offset, bytes = std::move(bytes)]() mutable {
            Written written;
            written.error = file->isOpen()
                                ? file->write(static_cast<std::uint64_t>(offset), bytes.data(), bytes.size())
                                : std::make_error_code(std::errc::bad_file_descriptor);
            written.bytes = std::move(bytes);
            return written;
        },
        [done = std::move(done)](Written written) {
            if (done) done(written.error, std::move(written.bytes));
        });
}

void Output::flush(std::function<void()> reached, Completion done) {
    struct Copy {
        int descriptor = -1;
        std::error_code error;
    };
    auto& pool = pool_;
    pool_.submit(
        strand_,
        [file = file_] {
            Copy copy;
            if (!file->isOpen()) {
                copy.error = std::make_error_code(std::errc::bad_file_descriptor);
                return copy;
            }
            // A duplicate descriptor lets the sync run off the strand; the second job owns it and
            // closes it.
            copy.descriptor = file->duplicate();
            if (copy.descriptor < 0) {
                copy.error = {errno, std::system_category()};
                return copy;
            }
            // Start writing back now; the sync that follows then waits for less.
            ::sync_file_range(copy.descriptor, 0, 0, SYNC_FILE_RANGE_WRITE);
            return copy;
        },
        [&pool, reached = std::move(reached), done = std::move(done)](Copy copy) {
            // By now every job queued on the strand before this flush has run.
            if (reached) reached();
            if (copy.descriptor < 0) {
                if (done) done(copy.error);
                return;
            }
            pool.submit(
                pool.executor(),
                [descriptor = copy.descriptor] {
                    int rc;
                    // A sync interrupted by a signal is retried until it finishes or truly fails.
                    do rc = ::fdatasync(descriptor);
                    while (rc < 0 && errno == EINTR);
                    std::error_code error =
                        rc < 0 ? std::error_code{errno, std::system_category()} : std::error_code{};
                    ::close(descriptor);
                    return error;
                },
                [done](std::error_code error) {
                    if (done) done(error);
                });
        });
}

void Output::close(Completion done) {
    // The flag is raised at once from the calling thread, while the close itself waits behind the
    // jobs already queued on the strand.
    file_->cancelled.exchange(true);
    queue(
        [](File& file) {
            file.close();
            return std::error_code{};
        },
        std::move(done));
}

}  // namespace quarn
