#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>

namespace quarn::rpc {

// One WebSocket session of the RPC server with its queue of outgoing
// messages; the queue keeps writes strictly one at a time while reads go on.
class Socket : public std::enable_shared_from_this<Socket> {
public:
    // Bytes queued for a client above which the session reads no more of its
    // requests until the queue has gone down again.
    static constexpr std::size_t queueMark = 4 << 20;

    explicit Socket(boost::asio::ip::tcp::socket socket);

    // Queues one text message; a failed write drops the whole queue.
    void send(std::string text);
    // Whether the queue holds more than `queueMark` bytes.
    bool backlogged() const { return queuedBytes > queueMark; }
    std::size_t queued() const { return queuedBytes; }
    // Drops every queued message not being written yet.
    void dropQueue();

    boost::beast::websocket::stream<boost::beast::tcp_stream> stream;
    // Cancelled when the queue goes down to the mark, for a session waiting on it.
    boost::asio::steady_timer drained;

private:
    // Writes the queue out, one message at a time; each write keeps the session alive.
    void writeLoop();

    std::deque<std::string> outgoing;
    std::size_t queuedBytes = 0;
};

}  // namespace quarn::rpc
