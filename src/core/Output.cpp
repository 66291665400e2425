#include "core/Output.h"

namespace quarn {

Output::Output(WorkerPool& pool, std::string path)
    : pool_(pool), strand_(pool.makeStrand()), path_(std::move(path)), file_(std::make_shared<File>()) {}

template <typename Job>
void Output::queue(Job job, Completion done) {
    pool_.submit(
        strand_, [file = file_, job = std::move(job)] { return job(*file); },
        [done = std::move(done)](std::error_code ec) {
            if (done) done(ec);
        });
}

void Output::open(bool truncate, Allocation allocation, std::int64_t length, Completion done) {
    queue(
        [path = path_, truncate, allocation, length](File& file) {
            auto ec = file.open(path, truncate);
            if (!ec && length > 0) ec = file.allocate(length, allocation);
            return ec;
        },
        std::move(done));
}

void Output::write(std::int64_t offset, std::string bytes, Completion done) {
    queue(
        [offset, bytes = std::move(bytes)](File& file) {
            if (!file.isOpen()) return std::make_error_code(std::errc::bad_file_descriptor);
            return file.write(static_cast<std::uint64_t>(offset), bytes.data(), bytes.size());
        },
        std::move(done));
}

void Output::flush(Completion done) {
    queue(
        [](File& file) {
            if (!file.isOpen()) return std::make_error_code(std::errc::bad_file_descriptor);
            return file.flush();
        },
        std::move(done));
}

void Output::close(Completion done) {
    file_->cancelled.exchange(true);
    queue(
        [](File& file) {
            file.close();
            return std::error_code{};
        },
        std::move(done));
}

}  // namespace quarn
