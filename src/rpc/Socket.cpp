#include "rpc/Socket.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarn::rpc {

namespace asio = boost::asio;

Socket::Socket(asio::ip::tcp::socket socket) : stream(std::move(socket)) {}

void Socket::send(std::string text) {
    outgoing.push_back(std::move(text));
    if (outgoing.size() == 1) asio::co_spawn(stream.get_executor(), writeLoop(shared_from_this()), asio::detached);
}

asio::awaitable<void> Socket::writeLoop(std::shared_ptr<Socket> self) {
    while (!self->outgoing.empty()) {
        boost::system::error_code ec;
        co_await self->stream.async_write(asio::buffer(self->outgoing.front()),
                                          asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            self->outgoing.clear();
            co_return;
        }
        self->outgoing.pop_front();
    }
}

}  // namespace quarn::rpc
