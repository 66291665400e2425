#include "ed2k/Client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "core/Engine.h"
#include "core/Log.h"
#include "ed2k/Connection.h"
#include "ed2k/Network.h"
#include "ed2k/ProtocolError.h"
#include "ed2k/UploadQueue.h"
#include "ed2k/Wire.h"

namespace quarn::ed2k {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::uint8_t kOpHello = 0x01;
constexpr std::uint8_t kOpHelloAnswer = 0x4C;
constexpr std::uint8_t kOpEmuleInfo = 0x01;
constexpr std::uint8_t kOpEmuleInfoAnswer = 0x02;
constexpr std::uint8_t kOpAcceptUpload = 0x55;
constexpr std::uint8_t kOpOutOfParts = 0x57;

}  // namespace

Client::Client(Network& network, std::uint32_t address, std::uint16_t port)
    : network(network), address(address), port(port), clientId(address) {}

std::string Client::describe() const {
    if (address != 0) return fmt::format("{}:{}", formatIpv4(address), port);
    return fmt::format("low ID {}", clientId);
}

bool Client::hasConnection() const {
    return connection && connection->isOpen();
}

void Client::updateSource(const Endpoint& endpoint, std::uint32_t sourceClientId,
                          const Endpoint& serverEndpoint) {
    if (userHash.empty() && endpoint.userHash.size() == 16) userHash = endpoint.userHash;
    if (endpoint.cryptOptions != 0) cryptOptions = endpoint.cryptOptions;
    if (sourceClientId != 0 && address == 0) clientId = sourceClientId;
    if (!serverEndpoint.host.empty() && serverEndpoint.port != 0) server = serverEndpoint;
}

void Client::takeConnection(std::shared_ptr<Connection> incoming, bool isOutgoing) {
    if (connection && connection != incoming) close("replaced by a newer connection");
    connecting = false;
    asio::co_spawn(
        network.engine().io(),
        [self = shared_from_this(), incoming, isOutgoing] { return self->run(incoming, isOutgoing); },
        asio::detached);
}

void Client::connectForCallback() {
    if (hasConnection() || connecting) return;
    if (address == 0 || !network.canConnect()) return;
    connecting = true;
    asio::co_spawn(
        network.engine().io(), [self = shared_from_this()] { return self->connect(); }, asio::detached);
}

void Client::close(const std::string& reason) {
    if (!connection) return;
    log::debug("ED2K: closing connection to {}: {}", describe(), reason);
    connection->close();
}

void Client::tick(std::int64_t) {
    // The download side paces its contacts and re-asks here.
}

void Client::handleUdp(std::uint8_t, const std::string&) {
    // Re-asks of both sides arrive here; none is answered yet.
}

void Client::dropDownload() {
    task = nullptr;
    state = State::None;
}

asio::awaitable<void> Client::connect() {
    auto self = shared_from_this();
    network.connectionOpened();
    std::string error;
    try {
        auto socket = std::make_shared<tcp::socket>(network.engine().io());
        auto timedOut = std::make_shared<bool>(false);
        asio::steady_timer limit(network.engine().io(), std::chrono::seconds(20));
        limit.async_wait([socket, timedOut](const boost::system::error_code& error) {
            if (error) return;
            *timedOut = true;
            boost::system::error_code ignored;
            socket->close(ignored);
        });
        try {
            co_await socket->async_connect(
                tcp::endpoint(asio::ip::make_address_v4(formatIpv4(address)), port), asio::use_awaitable);
        } catch (const std::exception&) {
            if (*timedOut) throw std::runtime_error("timed out");
            throw;
        }
        limit.cancel();
        auto fresh = std::make_shared<Connection>(std::move(*socket));
        fresh->setTimeout(40);
        if (userHash.size() == 16 && (cryptOptions & 0x05) != 0) co_await fresh->clientHandshake(userHash);
        network.connectionClosed();
        connecting = false;
        co_await run(fresh, true);
        co_return;
    } catch (const std::exception& e) {
        error = e.what();
    }
    network.connectionClosed();
    connecting = false;
    log::debug("ED2K: cannot connect to {}: {}", describe(), error);
    if (userHash.size() == 16 && (cryptOptions & 0x05) != 0 && (cryptOptions & 0x04) == 0) cryptOptions = 0;
    if (acceptPending) {
        acceptPending = false;
        network.uploadQueue().remove(self);
    }
}

asio::awaitable<void> Client::run(std::shared_ptr<Connection> session, bool isOutgoing) {
    auto self = shared_from_this();
    connection = session;
    outgoing = isOutgoing;
    greeted = false;
    network.connectionOpened();
    std::string reason = "closed";
    try {
        if (outgoing) sendHello(false);
        while (session->isOpen()) {
            Packet packet = co_await session->readPacket();
            auto target = handedTo ? handedTo : self;
            target->handlePacket(packet.protocol, packet.opcode, packet.payload);
        }
    } catch (const std::exception& e) {
        reason = e.what();
    }
    network.connectionClosed();
    (handedTo ? handedTo : self)->onDisconnected(session, reason);
}

// The hello exchange is handled here; file requests, transfers and source
// exchange are the download and serving sides' and are not taken yet.
void Client::handlePacket(std::uint8_t protocol, std::uint8_t opcode, const std::string& payload) {
    if (protocol == 0xE3) {
        if (opcode == kOpHello) {
            onHello(payload);
        } else if (opcode == kOpHelloAnswer) {
            readHello(payload, 0);
            network.adoptClient(shared_from_this());
            onGreeted();
        }
        return;
    }
    if (opcode == kOpEmuleInfo) {
        Capabilities parsed = Capabilities::unknown();
        if (parseEmuleInfo(parsed, payload)) {
            caps.aichVersion = parsed.aichVersion;
            caps.unicode = parsed.unicode;
            caps.udpVersion = parsed.udpVersion;
            caps.compressionVersion = parsed.compressionVersion;
            caps.secureIdent = parsed.secureIdent;
            caps.sourceExchangeVersion = parsed.sourceExchangeVersion;
            caps.extendedRequestsVersion = parsed.extendedRequestsVersion;
            caps.multipacket = parsed.multipacket;
            if (parsed.udpPort != 0) udpPort = parsed.udpPort;
        }
        Capabilities own;
        own.udpPort = network.udpPort();
        if (connection) connection->send(0xC5, kOpEmuleInfoAnswer, emuleInfoPayload(own));
    }
}

void Client::onHello(const std::string& payload) {
    readHello(payload, 1);
    auto self = shared_from_this();
    auto adopted = network.adoptClient(self);
    if (adopted == self) {
        sendHello(true);
        onGreeted();
        return;
    }
    // Another record stands for this peer: the session moves over to it.
    auto session = std::move(connection);
    if (adopted->connection && adopted->connection != session) {
        auto older = adopted->connection;
        adopted->onDisconnected(older, "replaced by a newer connection");
        older->close();
    }
    adopted->connection = session;
    adopted->outgoing = false;
    adopted->connecting = false;
    adopted->caps = caps;
    adopted->cryptOptions = cryptOptions;
    adopted->udpPort = udpPort;
    adopted->sendHello(true);
    adopted->onGreeted();
    handedTo = adopted;
}

void Client::sendHello(bool answer) {
    if (!connection) return;
    Capabilities own;
    own.udpPort = network.udpPort();
    Endpoint current = network.currentServer();
    connection->send(0xE3, answer ? kOpHelloAnswer : kOpHello,
                     helloPayload(network.userHash(), network.clientId(), network.tcpPort(), current,
                                  "tovrell", own, !answer));
}

void Client::readHello(const std::string& payload, std::size_t offset) {
    Capabilities parsed = Capabilities::unknown();
    if (!parseHello(parsed, payload, offset)) throw ProtocolError("Bad hello");
    std::uint64_t cursor = offset + 16;
    const std::uint32_t announcedId = readLe32(payload, cursor);
    const std::uint16_t announcedPort = readLe16(payload, cursor);
    std::uint64_t serverCursor = payload.size() - 6;
    const Endpoint serverAddress = readAddress(payload, serverCursor);
    if (serverAddress.port != 0 && serverAddress.host != "0.0.0.0") {
        server.host = serverAddress.host;
        server.port = serverAddress.port;
    }
    userHash = parsed.userHash;
    caps = parsed;
    udpPort = parsed.udpPort;
    if (parsed.cryptSupported)
        cryptOptions = static_cast<std::uint16_t>(1 + 2 * parsed.cryptRequested + 4 * parsed.cryptRequired);
    if (!outgoing && announcedPort != 0) port = announcedPort;
    clientId = announcedId > 0xFFFFFF && address != 0 ? address : announcedId;
}

void Client::onGreeted() {
    greeted = true;
    if (connection) connection->setTimeout(40);
    if (acceptPending) {
        acceptPending = false;
        grantUploadSlot();
    }
}

void Client::onDisconnected(const std::shared_ptr<Connection>& session, const std::string& reason) {
    if (session != connection) return;
    connection.reset();
    greeted = false;
    log::debug("ED2K: {} disconnected ({})", describe(), reason);
    if (uploadState == UploadState::Uploading) network.uploadQueue().remove(shared_from_this());
}

void Client::grantUploadSlot() {
    auto self = shared_from_this();
    if (!uploadTask) {
        network.uploadQueue().remove(self);
        return;
    }
    if (hasConnection() && greeted) {
        log::debug("ED2K: upload slot for {}", describe());
        uploadState = UploadState::Uploading;
        slotUploaded = 0;
        connection->send(0xE3, kOpAcceptUpload, {});
        connection->setTimeout(100);
        return;
    }
    acceptPending = true;
    uploadState = UploadState::Uploading;
    if (hasConnection() || connecting) return;
    if (!isLowId() && address != 0) {
        connecting = true;
        asio::co_spawn(
            network.engine().io(), [self] { return self->connect(); }, asio::detached);
        return;
    }
    acceptPending = false;
    network.uploadQueue().remove(self);
}

void Client::endUploadSlot() {
    if (uploadState != UploadState::Uploading) return;
    log::debug("ED2K: ending the upload slot of {}", describe());
    if (connection) connection->send(0xE3, kOpOutOfParts, {});
    uploadState = UploadState::None;
    acceptPending = false;
    uploadRequests.clear();
}

void Client::leaveUploadQueue() {
    network.uploadQueue().remove(shared_from_this());
}

}  // namespace quarn::ed2k
