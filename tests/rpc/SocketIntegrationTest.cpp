/*
 * Drives the JSON-RPC WebSocket server of ServerFixture end to end, with both a Python websockets
 * client and the blocking WsClient below connecting on loopback at /jsonrpc. The tests cover
 * replies, batches, parse errors, pushed notifications, origin refusal, the size limit and
 * shutdown. SocketTest adds an "announce" method whose handler pushes a notification before it
 * returns. Each test starts the server before it connects a client, and server-side actions from
 * the test thread are posted through onLoop.
 */
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <string>

#include "rpc/ServerFixture.h"
#include "rpc/Socket.h"
#include "support/RunProgram.h"

namespace quarn::rpc::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// A synchronous client that owns its io_context. Every call blocks until a whole message arrives,
// so a test reads only messages it knows are due.
class WsClient {
public:
    explicit WsClient(unsigned short port) {
        // The TCP socket connects first; the handshake then upgrades it with the Host value and
        // the /jsonrpc target.
        ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
        ws.handshake("127.0.0.1:" + std::to_string(port), "/jsonrpc");
    }
    // A fresh buffer per read keeps each message apart from the next.
    std::string read() {
        beast::flat_buffer buffer;
        ws.read(buffer);
        return beast::buffers_to_string(buffer.data());
    }
    // Returns the next message to arrive, which is the reply only when no notification is queued
    // ahead of it.
    std::string call(const std::string& request) {
        ws.write(asio::buffer(request));
        return read();
    }

    // Declared before ws so that it is constructed first and destroyed last, since the stream is
    // built on it.
    asio::io_context io;
    websocket::stream<asio::ip::tcp::socket> ws{io};
};

class SocketTest : public ServerFixture {
protected:
    SocketTest() {
        // Because the handler notifies before it returns "OK", the notification frame reaches the
        // client ahead of the reply, as the Python test expects for id 4.
        dispatcher.add("announce", [this](Json&) -> Json {
            server->notify("quarn.onDownloadStart", "00000000000000ab");
            return "OK";
        });
    }

    // Both notifications are posted in one onLoop task, so every registered session gets them in
    // this order.
    void notifyAll() {
        onLoop([this] {
            server->notify("quarn.onDownloadStart", "0000000000000001");
            server->notify("quarn.onDownloadComplete", "0000000000000001");
        });
    }
};

TEST_F(SocketTest, PythonClientCallsAndHearsNotifications) {
    startServer();
    // Prints each received message on its own line. The binary batch frame shows that binary
    // frames are accepted as well as text. 'nope' gives a parse error with a null id. The final
    // connect with a foreign Origin is refused, and the script prints the status 403.
    const std::string script = R"(
import asyncio, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1], compression=None) as ws:
        await ws.send('{"id":1,"method":"echo","params":[1]}')
        print(await ws.recv())
        await ws.send(b'[{"id":2,"method":"echo"},{"id":3,"method":"fail"}]')
        print(await ws.recv())
        await ws.send('nope')
        print(await ws.recv())
        await ws.send('{"id":4,"method":"announce"}')
        print(await ws.recv())
        print(await ws.recv())
    try:
        await websockets.connect(sys.argv[1], origin="http://evil.example")
    except websockets.exceptions.InvalidStatusCode as e:
        print(e.status_code)
asyncio.run(main())
)";
    // The URL reaches the script as sys.argv[1].
    auto run = quarn::test::runProgram("/usr/bin/python3",
                                       {"-c", script, "ws://127.0.0.1:" + std::to_string(port) + "/jsonrpc"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(
        run.out,
        R"({"id":1,"jsonrpc":"2.0","result":[1]})"
        "\n"
        R"([{"id":2,"jsonrpc":"2.0","result":[]},{"id":3,"jsonrpc":"2.0","error":{"code":1,"message":"boom"}}])"
        "\n"
        R"({"id":null,"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error."}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"quarn.onDownloadStart","params":[{"gid":"00000000000000ab"}]})"
        "\n"
        R"({"id":4,"jsonrpc":"2.0","result":"OK"})"
        "\n"
        "403\n");
}

TEST_F(SocketTest, EveryClientReceivesEveryNotificationOnce) {
    startServer();
    // Two clients, so a notification delivered to only one session, or twice to one, shows up.
    WsClient first(port), second(port);
    // A reply shows that the session is registered.
    for (WsClient* client : {&first, &second})
        EXPECT_EQ(client->call(R"({"id":1,"method":"echo"})"), R"({"id":1,"jsonrpc":"2.0","result":[]})");
    // Each client reads both notifications before its next call. A duplicate would then be read in
    // place of the reply to id 2, and that check would fail.
    notifyAll();
    for (WsClient* client : {&first, &second}) {
        EXPECT_EQ(
            client->read(),
            R"({"jsonrpc":"2.0","method":"quarn.onDownloadStart","params":[{"gid":"0000000000000001"}]})");
        EXPECT_EQ(
            client->read(),
            R"({"jsonrpc":"2.0","method":"quarn.onDownloadComplete","params":[{"gid":"0000000000000001"}]})");
        EXPECT_EQ(client->call(R"({"id":2,"method":"echo"})"), R"({"id":2,"jsonrpc":"2.0","result":[]})");
    }
}

TEST_F(SocketTest, AsynchronousReplyMayFollowLaterOnes) {
    startServer();
    WsClient client(port);
    // Sent without reading a reply: the fixture's "later" method holds its reply, so the echo's
    // reply comes back first.
    client.ws.write(asio::buffer(std::string(R"({"id":"slow","method":"later"})")));
    EXPECT_EQ(client.call(R"({"id":"fast","method":"echo"})"),
              R"({"id":"fast","jsonrpc":"2.0","result":[]})");
    // Completes the held request on the loop; only then does the "slow" reply go out.
    onLoop([this] { pending->result(Json("done")); });
    EXPECT_EQ(client.read(), R"({"id":"slow","jsonrpc":"2.0","result":"done"})");
}

TEST_F(SocketTest, OversizedMessageClosesWith1009) {
    // A 1025-byte message is one byte over this 1024 limit, so the server closes with code 1009
    // (too_big), and the client's read ends with the closed error.
    options.set("rpc-max-request-size", "1024");
    startServer();
    WsClient client(port);
    client.ws.write(asio::buffer(std::string(1025, ' ')));
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    client.ws.read(buffer, ec);
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(client.ws.reason().code, websocket::close_code::too_big);
}

TEST_F(SocketTest, StopEndsEverySession) {
    startServer();
    WsClient client(port);
    EXPECT_EQ(client.call(R"({"id":1,"method":"echo"})"), R"({"id":1,"jsonrpc":"2.0","result":[]})");
    // stop() runs before notifyAll, so the notifications posted afterwards must not reach the
    // ended session: the read fails with nothing in the buffer.
    onLoop([this] { server->stop(); });
    notifyAll();
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    client.ws.read(buffer, ec);
    EXPECT_TRUE(ec);
    EXPECT_EQ(buffer.size(), 0u);
}

}  // namespace
}  // namespace quarn::rpc::test
