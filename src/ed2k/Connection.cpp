#include "ed2k/Connection.h"

#include <openssl/crypto.h>
#include <sys/ioctl.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/Log.h"
#include "ed2k/PeerMessages.h"
#include "ed2k/ProtocolError.h"
#include "ed2k/Wire.h"

namespace quarn::ed2k {
namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// Reads grow their buffer by at most what already arrived (and at least
// this), so memory follows the bytes a peer really sent.
constexpr std::size_t firstReadChunk = 16 * 1024;
// Packets are cut from reads of up to this size: several data packets of a
// peer in one read, and a small fixed cost for every idle connection.
constexpr std::size_t readAheadSize = 32 * 1024;

// Steady-clock nanoseconds, the unit of lastActivity_, deadline_ and packetStart_; the watchdog
// turns these back into timer time points.
std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Plaintext sync block: the magic as four little-endian bytes, then the method bytes given by the
// caller, then padding. Every caller encrypts it before writing.
std::string syncBlock(std::string_view methods) {
    std::string block;
    block += le32(obfuscationSyncMagic);
    block.append(methods);
    block += randomPadding();
    return block;
}

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)),
      drainTimer_(socket_.get_executor()),
      flushTimer_(socket_.get_executor()),
      idleTimer_(std::make_shared<asio::steady_timer>(socket_.get_executor())) {
    // Errors are collected, not thrown, so a socket whose peer already left still yields a
    // Connection, with remote_ left default-constructed.
    boost::system::error_code ec;
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    auto endpoint = socket_.remote_endpoint(ec);
    if (!ec) remote_ = endpoint;
    // drainTimer_ never fires by itself; its waiters wake only when wakeWaiters or a close cancels
    // it.
    drainTimer_.expires_at(asio::steady_timer::time_point::max());
    lastActivity_ = nowNs();
}

Connection::~Connection() {
    // Any coroutine that is running holds a shared_ptr, so this runs only once none is; whatever
    // is still queued is dropped.
    closeNow();
}

void Connection::touch() {
    lastActivity_ = nowNs();
}

void Connection::wakeWaiters() {
    drainTimer_.cancel();
}

void Connection::close() {
    if (!isOpen() || !writing_) {
        // With nothing being written there is nothing to flush, so it closes at once.
        closeNow();
        return;
    }
    // closing_ makes isOpen false, so a suspended read throws on its next completion and send
    // drops new frames.
    closing_ = true;
    idleTimer_->cancel();
    drainTimer_.cancel();
    // The owner's read ends now; the write loop closes the socket once the
    // queue is out, or the bound does when the peer stops reading.
    boost::system::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_receive, ec);
    // After kFlushSeconds the socket is closed even if the queue never drained. The weak capture
    // lets the connection die meanwhile, and the wait cancelled by closeNow returns without
    // acting.
    flushTimer_.expires_after(std::chrono::seconds(kFlushSeconds));
    flushTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
        if (error) return;
        if (auto self = weak.lock()) self->closeNow();
    });
}

void Connection::closeNow() {
    // A second call finds the socket closed and only cancels the timers again.
    closing_ = true;
    if (socket_.is_open()) {
        boost::system::error_code ec;
        // Unread input would make the close a reset, which may cost the peer
        // the last packets we sent; what is already here is read and dropped.
        std::array<char, 16384> sink;
        // At most 64 reads of 16384 bytes, so a peer that keeps sending cannot hold the close up.
        for (int k = 0; k < 64 && socket_.available(ec) > 0 && !ec; ++k)
            socket_.read_some(asio::buffer(sink), ec);
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }
    // Cancelling wakes the watchdog and any waitUntilBuffered caller, which then find the socket
    // closed and return or throw.
    idleTimer_->cancel();
    drainTimer_.cancel();
    flushTimer_.cancel();
}

void Connection::setTimeout(std::int64_t seconds) {
    timeout_ = seconds;
    touch();
    // The watchdog may be sleeping towards a later deadline.
    idleTimer_->cancel();
}

void Connection::setDeadline(std::int64_t at) {
    deadline_ = at;
    // Cancelling makes the watchdog recompute its wake time with the new value; setPacketTimeout
    // does the same.
    idleTimer_->cancel();
}

void Connection::setPacketTimeout(std::int64_t seconds) {
    packetTimeout_ = seconds;
    idleTimer_->cancel();
}

void Connection::setCiphers(std::string_view sendKey, std::string_view receiveKey) {
    // Each cipher skips keystreamDiscard bytes of keystream before its first use, on both
    // directions alike.
    if (sendKey.empty() || receiveKey.empty()) throw std::invalid_argument("An obfuscation key is missing");
    sendCipher_.emplace(sendKey);
    sendCipher_->discard(keystreamDiscard);
    receiveCipher_.emplace(receiveKey);
    receiveCipher_->discard(keystreamDiscard);
}

awaitable<void> Connection::writeRaw(std::string bytes) {
    // Writes straight to the socket, past outBuffer_ and the send cipher; handshakes encrypt
    // beforehand where needed.
    auto self = shared_from_this();
    co_await asio::async_write(socket_, asio::buffer(bytes), use_awaitable);
    bytesSent_ += bytes.size();
    touch();
}

void Connection::received(char* bytes, std::size_t got, bool decrypt) {
    bytesReceived_ += got;
    touch();
    // Only the first bytes of a packet set packetStart_, from the same clock reading as
    // lastActivity_.
    if (packetStart_ == 0) packetStart_ = lastActivity_;
    if (decrypt && receiveCipher_) {
        auto* data = reinterpret_cast<unsigned char*>(bytes);
        // Decrypted in place and in arrival order, which keeps the receive keystream in step with
        // the wire.
        receiveCipher_->process(got, data, data);
    }
}

awaitable<void> Connection::readExact(std::string& buffer, std::size_t n, bool decrypt) {
    auto self = shared_from_this();
    // The watchdog starts with the first read of any kind, so handshakes are timed too.
    if (!watchdogStarted_) {
        watchdogStarted_ = true;
        asio::co_spawn(socket_.get_executor(), watchdog(self), asio::detached);
    }
    buffer.clear();
    std::size_t have = 0;
    while (have < n) {
        // For n = 100000 the buffer becomes 16384, then 32768 once those arrive, then 65536, then
        // 100000: never past n, never more than double what came.
        if (buffer.size() == have) buffer.resize(have + std::min(n - have, std::max(firstReadChunk, have)));
        std::size_t got = co_await socket_.async_read_some(
            asio::buffer(buffer.data() + have, buffer.size() - have), use_awaitable);
        // A close during the suspended read turns even a successful read into operation_aborted,
        // so no bytes are handed over after close.
        if (closing_) throw boost::system::system_error(asio::error::operation_aborted);
        received(buffer.data() + have, got, decrypt);
        have += got;
    }
}

awaitable<void> Connection::fill(std::size_t n) {
    // Callers keep n within the buffer's size; readPacket checks that before calling.
    if (inBuffer_.empty()) inBuffer_.resize(readAheadSize);
    if (inEnd_ - inStart_ >= n) co_return;
    // Compacts only when the need would run past the end, e.g. inStart_ = 32765 and n = 6 on a
    // 32768 buffer moves the unread tail to the front.
    if (inStart_ + n > inBuffer_.size()) {
        std::memmove(inBuffer_.data(), inBuffer_.data() + inStart_, inEnd_ - inStart_);
        inEnd_ -= inStart_;
        inStart_ = 0;
    }
    while (inEnd_ - inStart_ < n) {
        std::size_t got = co_await socket_.async_read_some(
            asio::buffer(inBuffer_.data() + inEnd_, inBuffer_.size() - inEnd_), use_awaitable);
        if (closing_) throw boost::system::system_error(asio::error::operation_aborted);
        received(inBuffer_.data() + inEnd_, got, true);
        inEnd_ += got;
    }
}

awaitable<Packet> Connection::readPacket() {
    Packet packet;
    co_await readPacket(packet);
    co_return packet;
}

awaitable<void> Connection::readPacket(Packet& packet) {
    auto self = shared_from_this();
    if (!watchdogStarted_) {
        watchdogStarted_ = true;
        asio::co_spawn(socket_.get_executor(), watchdog(self), asio::detached);
    }
    if (inBuffer_.empty()) inBuffer_.resize(readAheadSize);
    // Only a plain connection leaves a byte from its handshake.
    if (pendingByte_) {
        // Only the first readPacket after incomingHandshake sees it; readExact never touched
        // inBuffer_, so it lands at the front.
        inBuffer_[inEnd_++] = static_cast<char>(*pendingByte_);
        pendingByte_.reset();
    }
    // Bytes read ahead belong to this packet from now on, not from when
    // they came: the owner may have held back its reading meanwhile.
    packetStart_ = inEnd_ > inStart_ ? nowNs() : 0;
    // Six header bytes: protocol, a little-endian length that counts the opcode, then the opcode.
    co_await fill(6);
    const std::string_view header(inBuffer_.data() + inStart_, 6);
    packet.protocol = static_cast<std::uint8_t>(header[0]);
    const std::uint32_t length = loadLe32(header.substr(1));
    packet.opcode = static_cast<std::uint8_t>(header[5]);
    // A zero length could not even cover the opcode, and length - 1 below relies on it being at
    // least 1.
    if (length == 0 || (packet.protocol != protocolEd2k && packet.protocol != protocolEmule &&
                        packet.protocol != protocolPacked))
        throw ProtocolError("Bad packet header");
    // Checked before any payload is allocated or read.
    if (length > maxPacketLength) throw ProtocolError("Packet too large");
    inStart_ += 6;
    const std::size_t size = length - 1;
    // A 20000-byte payload fits the 32768 read-ahead and is copied out; a 100000-byte one takes
    // the branch below.
    if (size <= inBuffer_.size()) {
        co_await fill(size);
        packet.payload.assign(inBuffer_.data() + inStart_, size);
        inStart_ += size;
    } else {
        // Larger than the read-ahead: what is here, then the rest straight
        // into the payload, which grows only as the bytes come.
        const std::size_t here = inEnd_ - inStart_;
        packet.payload.assign(inBuffer_.data() + inStart_, here);
        // The read-ahead is now empty, so the next packet starts at its front.
        inStart_ = inEnd_ = 0;
        std::size_t have = here;
        while (have < size) {
            if (packet.payload.size() == have)
                packet.payload.resize(have + std::min(size - have, std::max(firstReadChunk, have)));
            std::size_t got = co_await socket_.async_read_some(
                asio::buffer(packet.payload.data() + have, packet.payload.size() - have), use_awaitable);
            if (closing_) throw boost::system::system_error(asio::error::operation_aborted);
            received(packet.payload.data() + have, got, true);
            have += got;
        }
    }
    // Rewinding once drained lets the next fill use the whole buffer without a memmove.
    if (inStart_ == inEnd_) inStart_ = inEnd_ = 0;
    if (packet.protocol == protocolPacked) {
        std::string inflated;
        // The inflated size is capped at maxInflatedPayload; afterwards the packet reads as
        // protocolEmule, so owners never see protocolPacked.
        if (!inflateLimited(inflated, packet.payload, maxInflatedPayload))
            throw ProtocolError("Bad packed packet");
        packet.payload = std::move(inflated);
        packet.protocol = protocolEmule;
    }
    // Cleared so the watchdog does not time the gap between packets.
    packetStart_ = 0;
}

void Connection::send(std::uint8_t protocol, std::uint8_t opcode, std::string_view payload) {
    if (!isOpen()) return;
    std::size_t start = outBuffer_.size();
    outBuffer_.push_back(static_cast<char>(protocol));
    // The length counts the opcode: a 10-byte payload gives 11.
    outBuffer_ += le32(static_cast<std::uint32_t>(payload.size() + 1));
    outBuffer_.push_back(static_cast<char>(opcode));
    outBuffer_.append(payload);
    // Frames are encrypted as they are queued, so the keystream follows the order of bytes on the
    // wire though the write comes later.
    if (sendCipher_) {
        auto* bytes = reinterpret_cast<unsigned char*>(outBuffer_.data() + start);
        sendCipher_->process(outBuffer_.size() - start, bytes, bytes);
    }
    // At most one write loop runs; writing_ is cleared only when it ends.
    if (!writing_) {
        writing_ = true;
        asio::co_spawn(socket_.get_executor(), writeLoop(shared_from_this()), asio::detached);
    }
}

awaitable<void> Connection::writeLoop(std::shared_ptr<Connection> self) {
    while (!self->outBuffer_.empty() && self->socket_.is_open()) {
        // The emptied in-flight buffer keeps its capacity for the next sends.
        std::swap(self->inFlight_, self->outBuffer_);
        boost::system::error_code ec;
        co_await asio::async_write(self->socket_, asio::buffer(self->inFlight_),
                                   asio::redirect_error(use_awaitable, ec));
        if (ec) {
            // A failed write closes outright; anything queued is dropped.
            self->closeNow();
            break;
        }
        self->bytesSent_ += self->inFlight_.size();
        self->inFlight_.clear();
        self->touch();
        // After each batch, so waitUntilBuffered rechecks its limit.
        self->wakeWaiters();
    }
    self->writing_ = false;
    self->wakeWaiters();
    // This is where a close() that waited for the queue finally closes the socket.
    if (self->closing_) self->closeNow();
}

bool Connection::delivered() const {
    if (!outBuffer_.empty() || !inFlight_.empty() || !socket_.is_open()) return false;
    int queued = 0;
    auto& socket = const_cast<asio::ip::tcp::socket&>(socket_);
    // TIOCOUTQ gives the bytes still in the kernel send queue, on Linux including sent but
    // unacknowledged ones; a failing ioctl counts as not delivered. native_handle is not const,
    // hence the cast.
    return ::ioctl(socket.native_handle(), TIOCOUTQ, &queued) == 0 && queued == 0;
}

awaitable<void> Connection::waitUntilBuffered(std::size_t limit) {
    auto self = shared_from_this();
    for (;;) {
        if (!isOpen()) throw boost::system::system_error(asio::error::operation_aborted);
        if (outBuffer_.size() + inFlight_.size() <= limit) co_return;
        boost::system::error_code ec;
        // Any progress or close cancels the timer, so the error is expected and the loop merely
        // rechecks.
        co_await drainTimer_.async_wait(asio::redirect_error(use_awaitable, ec));
    }
}

// Holds the connection only weakly between wake-ups: an owner that lets go
// closes it at once instead of when the idle time runs out.
awaitable<void> Connection::watchdog(std::shared_ptr<Connection> start) {
    std::weak_ptr<Connection> weak = start;
    start.reset();
    for (;;) {
        auto self = weak.lock();
        if (!self || !self->isOpen()) co_return;
        constexpr std::int64_t nsPerSecond = 1'000'000'000;
        constexpr std::int64_t maxNs = std::numeric_limits<std::int64_t>::max();
        // When timeout_ seconds past lastActivity_ would overflow, the span is clipped so the
        // deadline becomes the maximum; a negative time-out counts as 0. With timeout_ = 40 the
        // deadline is 40e9 ns after the last activity.
        std::int64_t span = self->timeout_ > (maxNs - self->lastActivity_) / nsPerSecond
                                ? maxNs - self->lastActivity_
                                : std::max<std::int64_t>(self->timeout_, 0) * nsPerSecond;
        std::int64_t deadline = self->lastActivity_ + span;
        // deadline_ of 0 means none.
        if (self->deadline_ != 0) deadline = std::min(deadline, self->deadline_);
        const std::int64_t now = nowNs();
        std::int64_t wake = deadline;
        // Clamped to half the range so the multiplication cannot overflow.
        const std::int64_t packetSpan = std::min(self->packetTimeout_, maxNs / nsPerSecond / 2) * nsPerSecond;
        if (packetSpan > 0) {
            if (self->packetStart_ != 0)
                deadline = std::min(deadline, self->packetStart_ + packetSpan);
            else
                wake = std::min(wake, now + packetSpan);  // a packet may begin meanwhile
        }
        wake = std::min(wake, deadline);
        if (now >= deadline) {
            // Nothing moved for the whole time-out: there is no one to flush to.
            self->closeNow();
            co_return;
        }
        auto timer = self->idleTimer_;
        timer->expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(wake)));
        // The strong reference goes before sleeping; the timer survives through its own
        // shared_ptr.
        self.reset();
        if (weak.expired()) co_return;
        boost::system::error_code ec;
        // setTimeout, setDeadline, setPacketTimeout and closeNow cancel the wait early; the loop
        // then recomputes or returns on a closed socket.
        co_await timer->async_wait(asio::redirect_error(use_awaitable, ec));
    }
}

awaitable<void> Connection::clientHandshake(std::string peerUserHash) {
    auto self = shared_from_this();
    std::string randomKey = randomBytes(4);
    std::uint32_t key = loadLe32(randomKey);
    // Both keys come from the peer's user hash and a random 32-bit key; this side sends with
    // requesterMagic.
    setCiphers(deriveClientKey(peerUserHash, requesterMagic, key),
               deriveClientKey(peerUserHash, serverMagic, key));
    std::string block = syncBlock(std::string(2, '\0'));
    sendCipher_->process(block);
    // The random key goes in clear after a byte from randomMarker, followed by the encrypted block
    // with two zero method bytes.
    co_await writeRaw(std::string(1, static_cast<char>(randomMarker())) + randomKey + block);

    std::string reply;
    co_await readExact(reply, 6, true);
    // The reply is the magic, a byte that must be 0, and the length of padding that is then read
    // and dropped.
    if (loadLe32(reply) != obfuscationSyncMagic || reply[4] != 0)
        throw ProtocolError("Obfuscation handshake failed");
    std::string padding;
    co_await readExact(padding, static_cast<unsigned char>(reply[5]), true);
    // Handshake bytes do not count against the packet time-out.
    packetStart_ = 0;
}

awaitable<void> Connection::serverHandshake() {
    auto self = shared_from_this();
    std::string secretExponent = randomBytes(16);
    // Diffie-Hellman with base 2 through dhPower; our public value and padding go out unencrypted.
    std::string ownPublic = dhPower(std::string(1, '\2'), secretExponent);
    co_await writeRaw(std::string(1, static_cast<char>(randomMarker())) + ownPublic + randomPadding());

    std::string serverPublic;
    // No cipher exists yet, so the server's public value is read without decryption.
    co_await readExact(serverPublic, 96, false);
    std::string secret = dhPower(serverPublic, secretExponent);
    // The exponent is wiped once the secret is known, the secret once the keys are set.
    OPENSSL_cleanse(secretExponent.data(), secretExponent.size());
    setCiphers(deriveServerKey(secret, requesterMagic), deriveServerKey(secret, serverMagic));
    OPENSSL_cleanse(secret.data(), secret.size());

    std::string reply;
    co_await readExact(reply, 7, true);
    if (loadLe32(reply) != obfuscationSyncMagic) throw ProtocolError("Server obfuscation handshake failed");
    std::string padding;
    co_await readExact(padding, static_cast<unsigned char>(reply[6]), true);

    packetStart_ = 0;
    // Our block goes out only after the server's has been read and checked.
    std::string block = syncBlock(std::string(1, '\0'));
    sendCipher_->process(block);
    co_await writeRaw(std::move(block));
}

awaitable<void> Connection::incomingHandshake(std::string ownUserHash) {
    auto self = shared_from_this();
    std::string first;
    co_await readExact(first, 1, false);
    auto marker = static_cast<std::uint8_t>(first[0]);
    if (isPlainTcpByte(marker)) {
        pendingByte_ = marker;
        co_return;
    }
    std::string randomKey;
    co_await readExact(randomKey, 4, false);
    std::uint32_t key = loadLe32(randomKey);
    // The key roles mirror clientHandshake: this side sends with serverMagic, which the caller
    // receives with.
    setCiphers(deriveClientKey(ownUserHash, serverMagic, key),
               deriveClientKey(ownUserHash, requesterMagic, key));

    std::string request;
    co_await readExact(request, 7, true);
    if (loadLe32(request) != obfuscationSyncMagic)
        throw ProtocolError("Incoming obfuscation handshake failed");
    std::string padding;
    co_await readExact(padding, static_cast<unsigned char>(request[6]), true);
    packetStart_ = 0;

    std::string block = syncBlock(std::string(1, '\0'));
    sendCipher_->process(block);
    co_await writeRaw(std::move(block));
}

HandshakeSlots::Slot& HandshakeSlots::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        // Gives back any slot held before taking the other's, so the count stays right;
        // self-assignment is a no-op.
        release();
        owner_ = std::exchange(other.owner_, {});
    }
    return *this;
}

void HandshakeSlots::Slot::release() {
    if (owner_) {
        // The counter is shared, so a slot can still be released after its HandshakeSlots is gone.
        --*owner_;
        owner_.reset();
    }
}

HandshakeSlots::Slot HandshakeSlots::tryAcquire() {
    // A lowered limit only refuses new slots; slots already held stay.
    if (*count_ >= limit_) return {};
    ++*count_;
    return Slot(count_);
}

IdleSessions::Handle IdleSessions::admit(const std::shared_ptr<Connection>& connection) {
    // Closes the oldest until below the limit or none is left to close; with limit 0 every open
    // session is closed and the new one still admitted.
    while (open_ >= limit_ && closeOldest()) {
    }
    ++open_;
    // List iterators stay valid, so the handle holds until leave.
    return items_.insert(items_.end(), Item{connection, false});
}

bool IdleSessions::closeOldest() {
    // The sessions closed here leave once their reads have failed; those
    // still waiting at the front are passed over.
    for (auto& item : items_) {
        if (item.closed) continue;
        item.closed = true;
        --open_;
        // A session whose Connection is already gone is still marked closed and uncounted.
        if (auto oldest = item.connection.lock()) {
            log::debug("ED2K: closing the {} connection from {}:{} to make room", kind_,
                       oldest->remote().address().to_string(), oldest->remote().port());
            oldest->close();
        }
        return true;
    }
    return false;
}

void IdleSessions::leave(Handle handle) {
    // Closed items were already taken off open_; each handle must be left exactly once.
    if (!handle->closed) --open_;
    items_.erase(handle);
}

}  // namespace quarn::ed2k
