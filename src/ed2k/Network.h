#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/Json.h"
#include "ed2k/Connection.h"
#include "ed2k/Link.h"
#include "http/RateLimiter.h"

namespace quarn {
class Engine;
}

namespace quarn::net {
class PortMapper;
}

namespace quarn::ed2k {

class Client;
class Download;
class Kad;

// Steady-clock time in nanoseconds, the time of every eD2k timer and queue.
std::int64_t steadyNow();
inline constexpr std::int64_t kSecond = 1'000'000'000;
// An IPv4 address in the eD2k form (first octet in the lowest byte); 0 for
// an address of another family.
std::uint32_t wireAddress(const boost::asio::ip::address& address);

class SearchManager;
class ServerSession;
class StateStore;
class UploadQueue;

// The one eD2k hub of the process, made by Engine::ed2kNetwork on first use:
// the user hash, the TCP listener and the UDP socket, the server session, the
// upload queue, the registry of downloads by file hash and of peers by
// address, the dispatch of datagrams and the one-second tick that drives them
// all. Event-loop thread only.
class Network {
public:
    // (address, or the client ID for a low-ID peer; TCP port).
    using ClientKey = std::pair<std::uint32_t, std::uint16_t>;

    explicit Network(Engine& engine);
    ~Network();
    // Whether the state directory holds a Kad routing state with contacts,
    // saved by an earlier run that was on Kad. Creates nothing.
    static bool savedKadContacts(Engine& engine);
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    void applyLimits();
    // Option values naming servers, a server list file and a nodes file; each
    // text is read once in the process.
    void addSources(const std::string& server, const std::string& serverList, const std::string& nodeList);
    void updatePortMapping();
    // Ends every connection and saves what outlives the run; `done` follows.
    void stop(std::function<void()> done);
    void status(Json& object) const;

    void registerTask(Download& task);
    void unregisterTask(Download& task);
    Download* findTask(const std::string& fileHash) const;
    const std::map<std::string, Download*>& tasks() const { return tasks_; }

    std::shared_ptr<Client> obtainClient(std::uint32_t address, std::uint16_t port, std::uint32_t clientId);
    // The client that stands for the peer greeted on `client`'s connection.
    std::shared_ptr<Client> adoptClient(const std::shared_ptr<Client>& client);
    const std::map<ClientKey, std::shared_ptr<Client>>& clients() const { return clients_; }

    void connectionOpened() { ++connectionCount_; }
    void connectionClosed() { --connectionCount_; }
    // Outgoing connects may start: connect attempts, outgoing sessions and
    // incoming ones with file business are below "ed2k-max-connections".
    bool canConnect() const;
    // For a connect of our own downloads when `canConnect` says no: closes
    // the oldest incoming session that only asks about our files; false when
    // there is none.
    bool makeRoomForDownload();
    // The part of "ed2k-max-connections" that incoming sessions which only
    // ask about our files never take: our downloads connect out there.
    static std::size_t reservedForDownloads(std::size_t budget);
    std::int32_t connectionCount() const { return connectionCount_; }

    // Whom a datagram goes to. Answers to strangers, whose addresses anybody
    // can forge, wait apart from everything else and may hold only part of
    // the socket's send buffer: a flood of requests under forged addresses
    // then delays and drops only answers to strangers.
    enum class SendShare { Own, Strangers };
    // Sends at once when the socket takes it; otherwise it waits in a short
    // queue of its share, which drops its oldest when full and what has
    // waited a second. Our own datagrams go before strangers' answers.
    void sendDatagram(const boost::asio::ip::udp::endpoint& to, std::string bytes,
                      SendShare share = SendShare::Own);
    std::size_t queuedDatagrams() const { return ownQueue_.items.size() + strangerQueue_.items.size(); }
    std::uint64_t droppedDatagrams() const { return droppedDatagrams_; }
    static constexpr std::size_t kSendQueueLimit = 512;
    static constexpr std::size_t kSendQueueBytes = 512 * 1024;
    void handleDatagram(const boost::asio::ip::udp::endpoint& sender, const std::string& bytes);

    void setPublicAddress(std::uint32_t address);
    std::optional<std::uint32_t> publicAddress() const { return publicAddress_; }
    std::uint32_t clientId() const;
    Endpoint currentServer() const;
    // Whether a source address may be used: never multicast, reserved or
    // broadcast, and loopback only when `via` (the party that named it) is on
    // loopback itself. Addresses in the eD2k form.
    static bool acceptableSource(std::uint32_t address, std::uint32_t via);

    bool hasActiveSearch() const;

    Engine& engine() { return engine_; }
    const std::string& userHash() const { return userHash_; }
    std::uint16_t tcpPort() const { return tcpPort_; }
    std::uint16_t udpPort() const { return udpPort_; }
    StateStore& store() { return *store_; }
    ServerSession& session() { return *session_; }
    UploadQueue& uploadQueue() { return *uploadQueue_; }
    SearchManager& searches() { return *searches_; }
    Kad& kad() { return *kad_; }
    // Null while "ed2k-port-mapping" is false.
    net::PortMapper* portMapper() { return portMapper_.get(); }
    RateLimiter& uploadLimiter() { return uploadLimiter_; }
    RateLimiter& downloadLimiter() { return downloadLimiter_; }
    IdleSessions& idleSessions() { return idleSessions_; }
    IdleSessions& askingSessions() { return askingSessions_; }
    bool stopping() const { return stopping_; }

    // Runs one tick now, at time `now`; the timer calls it every second.
    void tick(std::int64_t now);

private:
    void listen();
    void scheduleTick();
    boost::asio::awaitable<void> acceptLoop();
    boost::asio::awaitable<void> incoming(boost::asio::ip::tcp::socket socket);
    boost::asio::awaitable<void> receiveLoop();
    static boost::asio::awaitable<void> waitForFlush(std::vector<std::weak_ptr<Connection>> closing,
                                                     std::function<void()> done);
    struct QueuedDatagram {
        boost::asio::ip::udp::endpoint to;
        std::string bytes;
        std::int64_t queuedAt = 0;
    };
    struct SendQueue {
        std::deque<QueuedDatagram> items;
        std::size_t bytes = 0;
    };
    // Sends what waits in the queues while the socket takes it.
    void flushDatagrams();
    void dropDatagram(SendQueue& queue);
    // Whether strangers' answers still fit in their part of the send buffer.
    bool strangersMaySend() const;
    void handleEmuleDatagram(const boost::asio::ip::udp::endpoint& sender, const std::string& bytes);
    void readServerList(const std::string& path);

    Engine& engine_;
    std::unique_ptr<StateStore> store_;
    std::string userHash_;
    std::uint16_t tcpPort_ = 0;
    std::uint16_t udpPort_ = 0;
    std::optional<std::uint32_t> publicAddress_;
    // Public addresses already logged at info level.
    std::set<std::uint32_t> announcedAddresses_;
    static constexpr std::size_t kAnnouncedAddresses = 16;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::unique_ptr<boost::asio::ip::udp::socket> udpSocket_;
    // Datagrams the kernel could not take yet: answers to addresses it
    // cannot reach (a spoofed sender's, say) hold the socket's send buffer
    // for seconds, and every other datagram waits behind them.
    SendQueue ownQueue_;
    SendQueue strangerQueue_;
    // The socket's send buffer in bytes as the kernel counts them.
    std::size_t sendBuffer_ = 0;
    bool sendWaiting_ = false;
    // Strangers' answers wait for their part of the send buffer to drain.
    boost::asio::steady_timer strangerPause_;
    bool strangerPauseSet_ = false;
    std::uint64_t droppedDatagrams_ = 0;
    // Drops not yet logged; the tick tells them once a second at most.
    std::uint64_t unreportedDrops_ = 0;
    std::unique_ptr<ServerSession> session_;
    std::unique_ptr<Kad> kad_;
    std::unique_ptr<UploadQueue> uploadQueue_;
    std::unique_ptr<SearchManager> searches_;
    std::unique_ptr<net::PortMapper> portMapper_;
    std::map<std::string, Download*> tasks_;
    std::map<ClientKey, std::shared_ptr<Client>> clients_;
    RateLimiter uploadLimiter_;
    RateLimiter downloadLimiter_;
    boost::asio::steady_timer tickTimer_;
    // The accept loop's rest while the process is out of descriptors.
    boost::asio::steady_timer acceptPause_;
    bool tickPending_ = false;
    std::int32_t connectionCount_ = 0;
    // Accepted connections that have not finished their handshake yet.
    HandshakeSlots handshakes_{100};
    // Greeted incoming sessions without file business, as many as the budget.
    IdleSessions idleSessions_{100};
    // Incoming sessions that count but only ask about files we share,
    // neither uploading nor downloading: they give way to our downloads.
    IdleSessions askingSessions_{80, "asking"};
    // Incoming sessions per peer address (eD2k form), so that one host
    // cannot take every handshake and idle place; entries go when unused.
    std::map<std::uint32_t, HandshakeSlots> incomingByAddress_;
    static constexpr std::size_t kIncomingPerAddress = 4;
    std::set<std::string> sourceKeys_;
    bool stopping_ = false;
    std::int64_t lastCreditSave_ = 0;
};

}  // namespace quarn::ed2k
