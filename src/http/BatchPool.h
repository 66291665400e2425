#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quarn::http {

// The buffers that received bytes wait in until they are written, reused:
// a fresh buffer for every batch faults its pages in again and leaves the
// freed ones to the allocator. Event-loop thread only; a buffer handed to the
// writer comes back with its completion.
class BatchPool {
public:
    // Keeps at most `keep` idle buffers of `size` bytes.
    BatchPool(std::size_t size, std::size_t keep) : size_(size), keep_(keep) {}

    std::size_t batchSize() const { return size_; }
    // An empty buffer with room for a whole batch.
    std::string take();
    void give(std::string buffer);

private:
    std::size_t size_;
    std::size_t keep_;
    std::vector<std::string> idle_;
};

}  // namespace quarn::http
