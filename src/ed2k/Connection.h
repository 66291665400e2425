#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ed2k/Obfuscation.h"
#include "ed2k/Packet.h"

namespace quarn::ed2k {

// One TCP connection to an eD2k server or peer. Its owner runs at most one
// handshake, then `readPacket` in a loop; `send` may be called from anywhere
// on the event loop. The connection never interprets a packet. Every
// coroutine holds a shared reference while it runs.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    explicit Connection(boost::asio::ip::tcp::socket socket);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Throws `ProtocolError` for a bad frame, the socket's system error when
    // the connection fails or is closed.
    boost::asio::awaitable<Packet> readPacket();
    // The same into `packet`, whose payload keeps its capacity from one packet
    // to the next.
    boost::asio::awaitable<void> readPacket(Packet& packet);
    // Queues one frame and returns at once; dropped when the socket is closed.
    void send(std::uint8_t protocol, std::uint8_t opcode, std::string_view payload);
    // Returns once at most `limit` bytes wait to be written; throws
    // operation-aborted when the connection is or becomes closed.
    boost::asio::awaitable<void> waitUntilBuffered(std::size_t limit);
    // Idle time-out in seconds; restarts the idle clock.
    void setTimeout(std::int64_t seconds);
    // Closes the connection at this steady-clock time (ns) whatever arrives
    // meanwhile; 0 for none. A peer that has not yet said who it is gets one.
    void setDeadline(std::int64_t at);
    // Seconds a packet may take from its first byte to its last; 0 for no
    // bound. Unlike the idle time-out, a byte now and then does not extend it.
    void setPacketTimeout(std::int64_t seconds);
    // Ends the connection for its owner at once: reads in progress fail,
    // later sends are dropped, waiters are released. Packets queued before
    // still go out (a cancel sent just before closing, say), for at most
    // `kFlushSeconds`; then the socket closes.
    void close();
    bool isOpen() const { return socket_.is_open() && !closing_; }
    // Closed for its owner, still sending what was queued.
    bool flushing() const { return closing_ && socket_.is_open(); }

    static constexpr std::int64_t kFlushSeconds = 5;

    // Obfuscation: each runs before the first packet and throws
    // `ProtocolError` when the other side answers wrongly.
    void setCiphers(std::string_view sendKey, std::string_view receiveKey);
    boost::asio::awaitable<void> clientHandshake(std::string peerUserHash);
    boost::asio::awaitable<void> serverHandshake();
    boost::asio::awaitable<void> incomingHandshake(std::string ownUserHash);
    bool obfuscated() const { return sendCipher_.has_value(); }

    const boost::asio::ip::tcp::endpoint& remote() const { return remote_; }
    std::uint64_t bytesReceived() const { return bytesReceived_; }
    std::uint64_t bytesSent() const { return bytesSent_; }
    // Whether every byte queued so far has reached the peer's system: nothing
    // waits here or in our socket, unsent or unacknowledged.
    bool delivered() const;

private:
    boost::asio::awaitable<void> writeRaw(std::string bytes);
    // The buffer grows as bytes arrive, so a length field alone never makes
    // the connection hold a large allocation.
    // Handshakes only: it reads no byte beyond `n`, so none is read ahead
    // of the cipher that the handshake sets up.
    boost::asio::awaitable<void> readExact(std::string& buffer, std::size_t n, bool decrypt);
    // Packets: reads as much as the socket has into `inBuffer_` until it
    // holds `n` bytes (at most its size), already decrypted.
    boost::asio::awaitable<void> fill(std::size_t n);
    // Counts and decrypts `got` bytes just read into `bytes`.
    void received(char* bytes, std::size_t got, bool decrypt);
    static boost::asio::awaitable<void> writeLoop(std::shared_ptr<Connection> self);
    static boost::asio::awaitable<void> watchdog(std::shared_ptr<Connection> self);
    void touch();
    void wakeWaiters();
    // Closes the socket now, whatever is still queued.
    void closeNow();

    boost::asio::ip::tcp::socket socket_;
    boost::asio::ip::tcp::endpoint remote_;
    std::optional<Rc4> sendCipher_;
    std::optional<Rc4> receiveCipher_;
    std::optional<std::uint8_t> pendingByte_;
    // Bytes read ahead of the packet being cut, in [inStart_, inEnd_).
    std::string inBuffer_;
    std::size_t inStart_ = 0;
    std::size_t inEnd_ = 0;
    std::string outBuffer_;
    std::string inFlight_;
    bool writing_ = false;
    bool closing_ = false;
    boost::asio::steady_timer drainTimer_;
    boost::asio::steady_timer flushTimer_;
    // Shared with the watchdog, which must not keep the connection alive.
    std::shared_ptr<boost::asio::steady_timer> idleTimer_;
    std::int64_t timeout_ = 40;
    std::int64_t lastActivity_ = 0;  // steady-clock nanoseconds
    std::int64_t deadline_ = 0;
    std::int64_t packetTimeout_ = 0;
    std::int64_t packetStart_ = 0;  // when the first byte of the packet being read came; 0 between packets
    bool watchdogStarted_ = false;
    std::uint64_t bytesReceived_ = 0;
    std::uint64_t bytesSent_ = 0;
};

// Caps the connections that have not yet proved themselves (obfuscation
// handshake and hello), so strangers cannot tie up unbounded sockets and
// buffers. A slot is held by a `Slot` and given back when it goes away.
class HandshakeSlots {
public:
    class Slot {
    public:
        Slot() = default;
        Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, {})) {}
        Slot& operator=(Slot&& other) noexcept;
        ~Slot() { release(); }
        void release();
        explicit operator bool() const { return owner_ != nullptr; }

    private:
        friend class HandshakeSlots;
        explicit Slot(std::shared_ptr<std::size_t> owner) : owner_(std::move(owner)) {}
        std::shared_ptr<std::size_t> owner_;
    };

    explicit HandshakeSlots(std::size_t limit) : limit_(limit) {}
    void setLimit(std::size_t limit) { limit_ = limit; }
    // An empty slot when `limit` connections are already in handshake.
    Slot tryAcquire();
    std::size_t inUse() const { return *count_; }

private:
    std::size_t limit_;
    std::shared_ptr<std::size_t> count_ = std::make_shared<std::size_t>(0);
};

// Greeted incoming sessions that have no file business with us: they stay out
// of the budget that outgoing connects draw on, so strangers who only say
// hello cannot starve our downloads. At most `limit` are kept; making room
// closes the oldest. A session leaves when it ends or finds business.
class IdleSessions {
    struct Item {
        std::weak_ptr<Connection> connection;
        bool closed = false;
    };

public:
    using Handle = std::list<Item>::iterator;

    // `kind` names the sessions in the log line of one closed to make room.
    explicit IdleSessions(std::size_t limit, const char* kind = "idle") : limit_(limit), kind_(kind) {}
    void setLimit(std::size_t limit) { limit_ = limit; }
    Handle admit(const std::shared_ptr<Connection>& connection);
    void leave(Handle handle);
    // Closes the oldest session still open; false when there is none.
    bool closeOldest();
    std::size_t size() const { return open_; }

private:
    // Closed items stay until their sessions leave; `open_` counts the rest.
    std::list<Item> items_;
    std::size_t open_ = 0;
    std::size_t limit_;
    const char* kind_;
};

}  // namespace quarn::ed2k
