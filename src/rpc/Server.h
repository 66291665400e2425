#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace quarn {
class Options;
}

namespace quarn::rpc {

class Dispatcher;

// The RPC listener: JSON-RPC over HTTP ("/jsonrpc") and WebSocket, XML-RPC
// over HTTP ("/rpc"), and notifications to every WebSocket session. Runs on
// the event loop it is given; the owner keeps that loop, the options and the
// dispatcher alive longer than the server.
class Server {
public:
    Server(boost::asio::io_context& io, const Options& globalOptions, Dispatcher& dispatcher);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Throws Error code 1 when no listener opens.
    void start();
    // Safe to call more than once.
    void stop();
    void notify(std::string_view method, std::string_view gid);

    struct State;

private:
    std::shared_ptr<State> state;
};

// Methods that only read ("tell", "get" and "list" names, "system." ones but
// "system.multicall"): the only ones a GET may run while no secret is set.
bool changesNothing(std::string_view method);

// The JSON-RPC request text of a GET request target ("?method=..&id=..&params=<Base64 JSON>").
std::string queryToRequest(std::string_view target);

}  // namespace quarn::rpc
