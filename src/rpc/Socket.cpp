#include "rpc/Socket.h"

namespace quarn::rpc {

namespace asio = boost::asio;

Socket::Socket(asio::ip::tcp::socket socket) : stream(std::move(socket)), drained(stream.get_executor()) {}

void Socket::send(std::string text) {
    queuedBytes += text.size();
    outgoing.push_back(std::move(text));
    if (outgoing.size() == 1) writeLoop();
}

void Socket::dropQueue() {
    while (outgoing.size() > 1) {
        queuedBytes -= outgoing.back().size();
        outgoing.pop_back();
    }
}

// Each write starts at once, not from the event loop's queue, so a reply is
// on its way even when something queued before it stops the loop (the reply
// to "quarn.shutdown").
void Socket::writeLoop() {
    stream.async_write(asio::buffer(outgoing.front()),
                       [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                           if (ec) {
                               self->outgoing.clear();
                               self->queuedBytes = 0;
                               self->drained.cancel();
                               return;
                           }
                           self->queuedBytes -= self->outgoing.front().size();
                           self->outgoing.pop_front();
                           if (!self->backlogged()) self->drained.cancel();
                           if (!self->outgoing.empty()) self->writeLoop();
                       });
}

}  // namespace quarn::rpc
