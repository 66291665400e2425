#include "http/BatchPool.h"

namespace quarn::http {

std::string BatchPool::take() {
    if (idle_.empty()) {
        std::string buffer;
        buffer.reserve(size_);
        return buffer;
    }
    std::string buffer = std::move(idle_.back());
    idle_.pop_back();
    return buffer;
}

void BatchPool::give(std::string buffer) {
    // A buffer grown past a batch, or one too many, goes back to the allocator.
    if (idle_.size() >= keep_ || buffer.capacity() < size_ || buffer.capacity() > 2 * size_) return;
    buffer.clear();
    idle_.push_back(std::move(buffer));
}

}  // namespace quarn::http
