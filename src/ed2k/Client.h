#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "ed2k/Link.h"
#include "ed2k/PeerMessages.h"

namespace quarn::ed2k {

class Connection;
class Network;
class Download;

// One remote eD2k client as this program knows it: an IPv4 address (or, for a
// low-ID peer, only its client ID), a TCP port and, after its hello, its user
// hash. Owned by the Network through shared pointers; event-loop thread only.
// Addresses are 32-bit values with the first octet in the lowest byte.
class Client : public std::enable_shared_from_this<Client> {
public:
    enum class State : std::int32_t {
        None = 0,
        Idle = 1,
        Connecting = 2,
        Asking = 3,
        Queued = 4,
        Downloading = 5,
        NoNeededParts = 6,
        NoFile = 7,
    };
    enum class UploadState : std::int32_t { None = 0, Queued = 1, Uploading = 2 };

    Client(Network& network, std::uint32_t address, std::uint16_t port);

    // "a.b.c.d:port", or "low ID n" for a peer known only by its ID.
    std::string describe() const;
    bool isLowId() const { return clientId >= 1 && clientId <= 0xFFFFFF; }
    bool hasConnection() const;

    // A source offered again: fills in what the client did not know yet.
    void updateSource(const Endpoint& endpoint, std::uint32_t sourceClientId, const Endpoint& serverEndpoint);
    // Adopts an accepted connection and runs its session.
    void takeConnection(std::shared_ptr<Connection> connection, bool outgoing);
    // The server relayed this peer's wish to be called.
    void connectForCallback();
    void close(const std::string& reason);
    void tick(std::int64_t now);
    void handleUdp(std::uint8_t opcode, const std::string& payload);

    // The download for this peer's file goes away.
    void dropDownload();
    // Serving side, driven by the upload queue and the Network.
    void grantUploadSlot();
    void endUploadSlot();
    void leaveUploadQueue();

    Network& network;
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    std::string userHash;
    std::uint32_t clientId = 0;
    Endpoint server;
    std::uint16_t cryptOptions = 0;
    std::uint16_t udpPort = 0;
    Capabilities caps = Capabilities::unknown();
    std::shared_ptr<Connection> connection;
    bool greeted = false;
    bool outgoing = false;
    std::shared_ptr<Client> handedTo;
    bool connecting = false;
    State state = State::None;
    Download* task = nullptr;
    Download* uploadTask = nullptr;
    std::deque<std::pair<std::int64_t, std::int64_t>> uploadRequests;
    UploadState uploadState = UploadState::None;
    bool acceptPending = false;
    std::int64_t slotUploaded = 0;

private:
    boost::asio::awaitable<void> connect();
    boost::asio::awaitable<void> run(std::shared_ptr<Connection> connection, bool outgoing);
    void handlePacket(std::uint8_t protocol, std::uint8_t opcode, const std::string& payload);
    void onHello(const std::string& payload);
    void sendHello(bool answer);
    void readHello(const std::string& payload, std::size_t offset);
    void onGreeted();
    void onDisconnected(const std::shared_ptr<Connection>& connection, const std::string& reason);
};

}  // namespace quarn::ed2k
