#include "rpc/Socket.h"

namespace quarn::rpc {

namespace asio = boost::asio;

Socket::Socket(asio::ip::tcp::socket socket) : stream(std::move(socket)) {}

void Socket::send(std::string text) {
    outgoing.push_back(std::move(text));
    if (outgoing.size() == 1) writeLoop();
}

// Each write starts at once, not from the event loop's queue, so a reply is
// on its way even when something queued before it stops the loop (the reply
// to "quarn.shutdown").
void Socket::writeLoop() {
    stream.async_write(asio::buffer(outgoing.front()),
                       [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                           if (ec) {
                               self->outgoing.clear();
                               return;
                           }
                           self->outgoing.pop_front();
                           if (!self->outgoing.empty()) self->writeLoop();
                       });
}

}  // namespace quarn::rpc
