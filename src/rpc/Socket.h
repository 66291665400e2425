#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <memory>
#include <string>

namespace quarn::rpc {

// One WebSocket session of the RPC server with its queue of outgoing
// messages; the queue keeps writes strictly one at a time while reads go on.
class Socket : public std::enable_shared_from_this<Socket> {
public:
    explicit Socket(boost::asio::ip::tcp::socket socket);

    // Queues one text message; a failed write drops the whole queue.
    void send(std::string text);

    boost::beast::websocket::stream<boost::beast::tcp_stream> stream;

private:
    // Writes the queue out, one message at a time; each write keeps the session alive.
    void writeLoop();

    std::deque<std::string> outgoing;
};

}  // namespace quarn::rpc
