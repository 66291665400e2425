#include "core/WorkerPool.h"

namespace quarn {

WorkerPool::WorkerPool(boost::asio::io_context& loop, std::size_t threads) : loop_(loop), pool_(threads) {}

WorkerPool::~WorkerPool() {
    join();
}

void WorkerPool::join() {
    pool_.join();
}

}  // namespace quarn
