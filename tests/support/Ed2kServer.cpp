/*
 * Runs a scripted eD2k server as coroutines on the test's io_context. The constructor binds an
 * ephemeral port and spawns acceptLoop, which spawns one serve coroutine per accepted connection.
 * serve reads packets and passes each to handle, which records what the client sent and writes
 * canned replies. A shared alive_ flag lets coroutines that resume after destruction stop before
 * touching members. The static helpers build reply payloads in the same little-endian layout.
 */
#include "support/Ed2kServer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "ed2k/Connection.h"
#include "ed2k/Network.h"
#include "ed2k/Wire.h"

namespace quarn::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace quarn::ed2k;

std::shared_ptr<Options> ed2kOptions(const std::string& stateDir) {
    auto options = std::make_shared<Options>();
    options->set("state-dir", stateDir);
    options->set("ed2k-listen-port", "0");
    options->set("ed2k-udp-listen-port", "0");
    options->set("ed2k-port-mapping", "false");
    return options;
}

std::string testHash(char fill) {
    return std::string(16, fill);
}

Ed2kServer::Ed2kServer(asio::io_context& loop, Settings settings)
    : loop_(loop), settings_(std::move(settings)), acceptor_(loop) {
    acceptor_.open(tcp::v4());
    // Port 0 lets the kernel choose; port_ is read back from the bound endpoint.
    acceptor_.bind(tcp::endpoint(asio::ip::make_address_v4(settings_.address), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(loop_, acceptLoop(), asio::detached);
}

Ed2kServer::~Ed2kServer() {
    *alive_ = false;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    dropSessions();
}

std::string Ed2kServer::endpoint() const {
    return settings_.address + ":" + std::to_string(port_);
}

void Ed2kServer::sendToClients(std::uint8_t opcode, const std::string& payload, std::uint8_t protocol) {
    for (const auto& session : sessions_) session->send(protocol, opcode, payload);
}

void Ed2kServer::dropSessions() {
    for (const auto& session : sessions_) session->close();
    sessions_.clear();
}

asio::awaitable<void> Ed2kServer::acceptLoop() {
    // Held by value, so the flag outlives the server; it is checked after every await.
    auto alive = alive_;
    for (;;) {
        tcp::socket socket(loop_);
        boost::system::error_code error;
        co_await acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, error));
        if (error || !*alive) co_return;
        ++accepted_;
        // Refused connections still count in accepted_, so a test can see that the attempt
        // arrived.
        if (settings_.refuse) {
            socket.close(error);
            continue;
        }
        auto connection = std::make_shared<Connection>(std::move(socket));
        sessions_.push_back(connection);
        asio::co_spawn(loop_, serve(connection), asio::detached);
    }
}

asio::awaitable<void> Ed2kServer::serve(std::shared_ptr<Connection> connection) {
    auto alive = alive_;
    try {
        while (connection->isOpen()) {
            Packet packet = co_await connection->readPacket();
            if (!*alive) co_return;
            handle(*connection, packet.opcode, packet.payload);
        }
    } catch (const std::exception&) {
    }
    // Also reached after a read failure; sessions_ is touched only while the server still exists.
    connection->close();
    if (*alive) std::erase(sessions_, connection);
}

void Ed2kServer::handle(Connection& connection, std::uint8_t opcode, const std::string& payload) {
    // One read position for the whole payload: each readLe or readBytes call advances it in order.
    std::uint64_t cursor = 0;
    switch (opcode) {
        case 0x01: {  // login
            // Login layout: a 16-byte hash, a skipped 32-bit field, then the client's 16-bit port.
            loginHashes_.push_back(readBytes(payload, cursor, 16));
            readLe32(payload, cursor);
            loginPort_ = readLe16(payload, cursor);
            std::uint32_t id = settings_.clientId;
            // With clientId 0, the ID is the peer's remote address in wire form.
            if (id == 0) id = wireAddress(connection.remote().address());
            std::string text = "welcome";
            // Four replies in a fixed order: a text message with a 16-bit length prefix, the ID
            // change, the server identity and two fixed 32-bit values.
            connection.send(0xE3, 0x38, le16(static_cast<std::uint16_t>(text.size())) + text);
            connection.send(0xE3, 0x40, idChange(id, settings_.tcpFlags));
            std::string ident = std::string(16, '\x5A') + le32(0x0100007F) + le16(port_) + le32(1) +
                                stringTag(0x01, settings_.name);
            connection.send(0xE3, 0x41, ident);
            connection.send(0xE3, 0x34, le32(1234) + le32(5678));
            break;
        }
        case 0x15: {  // offered files
            std::vector<std::string> hashes;
            // Each entry is a 16-byte hash, 6 skipped bytes, then a tag count and that many tags;
            // only the hashes are kept.
            const std::uint32_t count = readLe32(payload, cursor);
            for (std::uint32_t i = 0; i < count; ++i) {
                hashes.push_back(readBytes(payload, cursor, 16));
                readBytes(payload, cursor, 6);
                const std::uint32_t tags = readLe32(payload, cursor);
                for (std::uint32_t t = 0; t < tags; ++t) readTag(payload, cursor);
            }
            offers_.push_back(std::move(hashes));
            break;
        }
        case 0x19: {  // source request
            std::string hash = readBytes(payload, cursor, 16);
            sourceRequests_.push_back(hash);
            // Hashes with no table entry are still recorded, but get no reply.
            auto it = sources_.find(hash);
            if (it != sources_.end()) connection.send(0xE3, 0x42, foundSources(hash, it->second));
            break;
        }
        case 0x16:  // search
            searches_.push_back(payload);
            if (!settings_.searchReply.empty()) connection.send(0xE3, 0x33, settings_.searchReply);
            break;
        case 0x21:  // more results
            ++moreRequests_;
            if (!settings_.moreReply.empty()) connection.send(0xE3, 0x33, settings_.moreReply);
            break;
        case 0x1C:  // callback request
            callbackRequests_.push_back(readLe32(payload, cursor));
            break;
        // Other opcodes are dropped without a reply.
        default:
            break;
    }
}

std::string Ed2kServer::idChange(std::uint32_t clientId, std::uint32_t tcpFlags) {
    return le32(clientId) + le32(tcpFlags);
}

std::string Ed2kServer::foundSources(const std::string& fileHash, const std::vector<Source>& sources) {
    std::string payload = fileHash;
    // Only the low byte of the count is kept. Each source then adds a 32-bit ID and a 16-bit port,
    // so two sources give 16 + 1 + 12 = 29 bytes.
    payload += static_cast<char>(sources.size());
    for (const auto& source : sources) payload += le32(source.clientId) + le16(source.port);
    return payload;
}

std::string Ed2kServer::callbackRequested(std::uint32_t address, std::uint16_t port) {
    return le32(address) + le16(port);
}

std::string Ed2kServer::serverList(const std::vector<Source>& servers) {
    // The same layout without the hash: a one-byte count, then 6 bytes per server.
    std::string payload(1, static_cast<char>(servers.size()));
    for (const auto& server : servers) payload += le32(server.clientId) + le16(server.port);
    return payload;
}

}  // namespace quarn::test
