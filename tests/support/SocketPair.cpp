#include "support/SocketPair.h"

namespace quarn::test {

std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> socketPair(
    boost::asio::io_context& io) {
    using boost::asio::ip::tcp;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    tcp::socket out(io);
    out.connect(acceptor.local_endpoint());
    tcp::socket in = acceptor.accept();
    return {std::move(out), std::move(in)};
}

}  // namespace quarn::test
