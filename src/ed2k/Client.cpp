/*
 * Keeps the state of one ed2k peer in both directions. As a source of a Download it connects to
 * the peer, either directly or through a server callback for a low ID. It then asks for the file,
 * waits in the peer's queue, and requests and receives blocks. As a downloader of ours it gets or
 * loses an upload slot through the upload queue. The run coroutine reads each TCP session and
 * passes every packet to handlePacket or handleExtPacket, on this record or on the one a hello
 * handed the session to, while keeping the network's connection, idle and asking counts. tick uses
 * state, nextAction and reaskSent to time out silent transfers and callbacks and to reask queued
 * peers by UDP before reconnecting.
 */
#include "ed2k/Client.h"

#include "ed2k/kad/Kad.h"

#include <zlib.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>

#include "core/Engine.h"
#include "core/Log.h"
#include "ed2k/Connection.h"
#include "ed2k/Download.h"
#include "ed2k/Network.h"
#include "ed2k/PeerOpcodes.h"
#include "ed2k/ProtocolError.h"
#include "ed2k/ServerSession.h"
#include "ed2k/UploadQueue.h"
#include "ed2k/Wire.h"
#include "ed2k/kad/Kad.h"

namespace quarn::ed2k {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Every delay below is in seconds and is multiplied by kSecond before it is added to steadyNow. A
// server callback is given this long before tick gives the attempt up.
constexpr std::int64_t kCallbackWait = 45;
// Rest after a requested callback that never turned into a connection.
constexpr std::int64_t kCallbackFailed = 1200;
// Rest when the server session refuses to forward a callback request.
constexpr std::int64_t kCallbackRefused = 600;
// Retry delay when no connection can be opened and none can be freed for a download.
constexpr std::int64_t kNoFreeConnection = 5;
// Wait between reasks of a peer that has us queued; every rank, reask ack or queue-full answer
// restarts it.
constexpr std::int64_t kReaskInterval = 1740;
// A UDP reask left unanswered this long falls back to a TCP contact in tick.
constexpr std::int64_t kUdpAnswerWait = 30;
// Both the read timeout of a session once a slot is granted and the silence that tick allows
// before it cancels the transfer.
constexpr std::int64_t kDataSilence = 100;
// Rest after a transfer went silent or had nothing left to request.
constexpr std::int64_t kStoppedSending = 60;
constexpr std::int64_t kNoNeededParts = 600;
constexpr std::int64_t kNoFile = 3600;
// Rest after a session dropped in the middle of a transfer.
constexpr std::int64_t kDroppedWhileDownloading = 30;
// A packet may take this long from its first byte to its last.
constexpr std::int64_t kPacketTimeout = 100;
// Above a data packet and its header.
constexpr std::size_t kKeptPayload = 64 * 1024;
// A file of at most this size is taken as a single part, so a name answer alone counts as a
// complete status.
constexpr std::uint64_t kOnePartFile = 9'728'000;
// At most three blocks are outstanding at one peer; requestBlocks fills up to this.
constexpr std::size_t kMaxRequests = 3;
// Sources are asked of a peer only while the task has fewer peers than this, and once per attached
// task.
constexpr std::size_t kSourceRequestPeerLimit = 200;
// Packed block data is inflated into steps of this size, at most doubling.
constexpr std::uint64_t kInflateStep = 16 * 1024;

// 120, 240, 480, 960 and then 1800 seconds after the 1st, 2nd, ... failure.
std::int64_t backOffSeconds(std::int32_t failures) {
    // Example: 3 failures give 60 << 3 = 480 seconds; 7 failures shift by at most 5, giving 1920,
    // which is capped to 1800.
    return std::min<std::int64_t>(60LL << std::min(failures, 5), 1800);
}

}  // namespace

Client::Inflater::Inflater() = default;

// Frees any zlib state that is still open.
Client::Inflater::~Inflater() {
    end();
}

// Releases the zlib stream if there is one and marks the inflater inactive, so that the next chunk
// opens a new stream.
void Client::Inflater::end() {
    if (stream_) inflateEnd(stream_.get());
    stream_.reset();
    active = false;
}

// Inflates one chunk of a block's compressed stream into out. total counts the bytes produced
// across calls for the same block. It returns false on empty input, zero room, a zlib error, or
// input left over after room bytes. On false the stream is closed and out is left empty.
bool Client::Inflater::inflateChunk(std::string& out, std::string_view in, std::int64_t start,
                                    std::uint64_t room) {
    out.clear();
    if (in.empty() || room == 0) return false;
    // A chunk for another block start, or one after the stream finished, starts a new zlib stream:
    // each block is compressed on its own.
    if (!active || blockStart != start) {
        end();
        stream_ = std::make_unique<z_stream>();
        if (inflateInit(stream_.get()) != Z_OK) {
            stream_.reset();
            return false;
        }
        active = true;
        blockStart = start;
        total = 0;
    }
    // zlib's input pointer is not const, so the view's constness is cast away.
    stream_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream_->avail_in = static_cast<uInt>(in.size());
    // The output grows with what zlib gives, not to the room left in the block.
    std::uint64_t produced = 0;
    int result = Z_OK;
    // Input all taken with the output full may still leave output inside zlib.
    while (result == Z_OK && produced < room && (stream_->avail_in != 0 || produced == out.size())) {
        // Output grows by the larger of 16 KiB and what is already produced, but never past room.
        // With room 100 KiB the size goes 16, 32, 64, then 100 KiB.
        out.resize(produced +
                   std::min<std::uint64_t>(room - produced, std::max<std::uint64_t>(kInflateStep, produced)));
        stream_->next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        stream_->avail_out = static_cast<uInt>(out.size() - produced);
        result = inflate(stream_.get(), Z_SYNC_FLUSH);
        // produced counts only what zlib actually wrote into the resized buffer.
        produced = out.size() - stream_->avail_out;
    }
    // Z_BUF_ERROR with no input left just means the chunk ended inside the stream, so it is not a
    // failure.
    if (result == Z_BUF_ERROR && stream_->avail_in == 0) result = Z_OK;
    const bool consumed = stream_->avail_in == 0;
    // Input still left after reaching room means the block inflates to more than its size.
    if (!consumed || (result != Z_OK && result != Z_STREAM_END)) {
        end();
        out.clear();
        return false;
    }
    out.resize(produced);
    total += produced;
    // At the stream's end the inflater becomes inactive, which receiveCompressed takes as the sign
    // to drop it.
    if (result == Z_STREAM_END) end();
    return true;
}

// Gives the close reason for setState. Any state not listed, such as Downloading or None, reads
// "none".
const char* Client::reasonOf(State state) {
    switch (state) {
        case State::Idle:
            return "idle";
        case State::Connecting:
            return "connecting";
        case State::Asking:
            return "asking";
        case State::Queued:
            return "queued";
        case State::NoNeededParts:
            return "no-needed-parts";
        case State::NoFile:
            return "no-file";
        default:
            return "none";
    }
}

// clientId starts as the address; updateSource and readHello may replace it with a low ID.
Client::Client(Network& network, std::uint32_t address, std::uint16_t port)
    : network(network), address(address), port(port), clientId(address) {}

// An address of 0 means only a low ID is known, reachable through a server.
std::string Client::describe() const {
    if (address != 0) return fmt::format("{}:{}", formatIpv4(address), port);
    return fmt::format("low ID {}", clientId);
}

bool Client::hasConnection() const {
    return connection && connection->isOpen();
}

// Merges what a source list says about the peer into this record without dropping known values. A
// hash of the wrong size, a zero crypt option or an incomplete server are ignored.
void Client::updateSource(const Endpoint& endpoint, std::uint32_t sourceClientId,
                          const Endpoint& serverEndpoint) {
    if (userHash.empty() && endpoint.userHash.size() == 16) userHash = endpoint.userHash;
    if (endpoint.cryptOptions != 0) cryptOptions = endpoint.cryptOptions;
    // A low ID is kept only for a peer with no known address.
    if (sourceClientId != 0 && address == 0) clientId = sourceClientId;
    // Offered at its address, the peer says it takes connections there now,
    // whatever low ID a hello of an earlier, firewalled moment announced.
    if (address != 0 && (sourceClientId == 0 || sourceClientId > 0xFFFFFF)) clientId = address;
    if (!serverEndpoint.host.empty() && serverEndpoint.port != 0) server = serverEndpoint;
}

// Adopts a session and starts run on it. Any other session this record holds is closed first; its
// run then ends and its onDisconnected finds it no longer current.
void Client::takeConnection(std::shared_ptr<Connection> incoming, bool isOutgoing, HandshakeSlots::Slot slot,
                            HandshakeSlots::Slot fromAddress) {
    if (connection && connection != incoming) close("replaced by a newer connection");
    connecting = false;
    // Both slots go into one shared pair so the lambda holds only pointers; run moves them out
    // when it starts.
    auto held = std::make_shared<std::pair<HandshakeSlots::Slot, HandshakeSlots::Slot>>(
        std::move(slot), std::move(fromAddress));
    asio::co_spawn(
        network.engine().io(),
        [self = shared_from_this(), incoming, isOutgoing, held] {
            return self->run(incoming, isOutgoing, std::move(held->first), std::move(held->second));
        },
        asio::detached);
}

// Only reaches peers with a known address while the network allows another connection. A session
// that is open or being opened makes this a no-op.
void Client::connectForCallback() {
    if (hasConnection() || connecting) return;
    if (address == 0 || !network.canConnect()) return;
    connecting = true;
    asio::co_spawn(
        network.engine().io(), [self = shared_from_this()] { return self->connect(); }, asio::detached);
}

// Returns the record that will send the firewall acknowledgement, or nullptr. Over a session we
// opened it is sent now, or after the greeting. Over a peer-opened session, a fresh record
// connects separately. With no session, this record connects.
std::shared_ptr<Client> Client::acknowledgeFirewallCheck() {
    if (hasConnection() && outgoing) {
        if (greeted)
            connection->send(0xC5, kOpFirewallAck, {});
        else
            firewallAckPending = true;
        return shared_from_this();
    }
    // Without an address or a free connection no acknowledgement can be arranged.
    if (address == 0 || !network.canConnect()) return nullptr;
    if (hasConnection()) {
        // The peer opened this session: an acknowledgement over it says
        // nothing of its port. A connection of our own does, beside the
        // session, which goes on.
        auto back = std::make_shared<Client>(network, address, port);
        back->connecting = true;
        back->firewallAckPending = true;
        asio::co_spawn(
            network.engine().io(), [back] { return back->connect(); }, asio::detached);
        return back;
    }
    // A connect already in progress is left alone and reported as nothing arranged.
    if (connecting) return nullptr;
    connecting = true;
    firewallAckPending = true;
    asio::co_spawn(
        network.engine().io(), [self = shared_from_this()] { return self->connect(); }, asio::detached);
    return shared_from_this();
}

// Only closes the socket; onDisconnected resets the record when run sees the session end.
void Client::close(const std::string& reason) {
    if (!connection) return;
    log::debug("ED2K: closing connection to {}: {}", describe(), reason);
    connection->close();
}

// Opens an outgoing TCP session within 20 seconds, encrypted when the peer supports or requires
// it, and then runs it. The attempt counts as an open connection while it lasts. On failure it
// backs off a pending download contact and gives up a pending upload slot.
asio::awaitable<void> Client::connect() {
    auto self = shared_from_this();
    network.connectionOpened();
    std::string error;
    try {
        auto socket = std::make_shared<tcp::socket>(network.engine().io());
        auto timedOut = std::make_shared<bool>(false);
        // On expiry the timer closes the socket to abort async_connect; timedOut tells that case
        // apart from other connect errors.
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
        // In cryptOptions, bit 1 means supported and bit 4 means required, as readHello builds
        // them; either one with a known hash makes the session encrypted.
        if (userHash.size() == 16 && (cryptOptions & 0x05) != 0) co_await fresh->clientHandshake(userHash);
        // The attempt's count is given back here because run counts an outgoing session again from
        // its start.
        network.connectionClosed();
        connecting = false;
        co_await run(fresh, true, {}, {});
        co_return;
    } catch (const std::exception& e) {
        error = e.what();
    }
    network.connectionClosed();
    connecting = false;
    log::debug("ED2K: cannot connect to {}: {}", describe(), error);
    // A failed encrypted attempt drops encryption unless the peer requires it, so the next try
    // goes plain.
    if (userHash.size() == 16 && (cryptOptions & 0x05) != 0 && (cryptOptions & 0x04) == 0) cryptOptions = 0;
    // Only a contact made for a download backs off; other connects leave the state as is.
    if (state == State::Connecting) connectBackOff();
    // An upload slot that waited for this connection is given up, and the peer leaves the queue.
    if (acceptPending) {
        acceptPending = false;
        network.uploadQueue().remove(self);
    }
}

// Reads packets from one session until it closes or a read throws. Each packet goes to this record
// or to the one a hello handed the session to. The session's entry in the network's counts follows
// the greeting and the peer's file business. At the end every count and slot is given back, and
// the holding record is told of the disconnect.
asio::awaitable<void> Client::run(std::shared_ptr<Connection> session, bool isOutgoing,
                                  HandshakeSlots::Slot slot, HandshakeSlots::Slot fromAddress) {
    auto self = shared_from_this();
    connection = session;
    outgoing = isOutgoing;
    greeted = false;
    askedForShared = false;
    session->setPacketTimeout(kPacketTimeout);
    // An incoming session counts once the peer has said hello and has file
    // business with us; greeted without it, the session is an idle one.
    bool counted = outgoing;
    bool helloSeen = outgoing;
    std::optional<IdleSessions::Handle> idle;
    // While counted and only asking about our files.
    std::optional<IdleSessions::Handle> asking;
    // Held, unread, until the session ends.
    (void)fromAddress;
    if (counted) network.connectionOpened();
    std::string reason = "closed";
    Packet packet;
    try {
        if (outgoing) sendHello(false);
        while (session->isOpen()) {
            // The download limits hold a peer back by not reading on: its
            // data waits in the socket until the buckets have room again.
            while (session->isOpen() && (handedTo ? handedTo : self)->state == State::Downloading &&
                   !(handedTo ? handedTo : self)->mayReceive(steadyNow())) {
                asio::steady_timer pause(network.engine().io(), std::chrono::milliseconds(50));
                co_await pause.async_wait(asio::use_awaitable);
            }
            // So does a download whose disk lags behind: the socket fills and
            // the peer's sending stalls, instead of our memory growing.
            for (auto holder = handedTo ? handedTo : self;
                 session->isOpen() && holder->state == State::Downloading && holder->task &&
                 holder->task->writesBacklogged();
                 holder = handedTo ? handedTo : self) {
                auto room = holder->task->writeRoom();
                if (!room) break;
                boost::system::error_code ignored;
                co_await room->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            }
            co_await session->readPacket(packet);
            auto target = handedTo ? handedTo : self;
            // handedTo is set by onHello, so the packet that hands the session over is already
            // handled by the new record.
            target->handlePacket(packet.protocol, packet.opcode, packet.payload);
            // Data packets reuse one payload; a rare large packet does not stay held.
            if (packet.payload.capacity() > kKeptPayload) packet.payload = std::string();
            // A hello may have handed the session to another record.
            const auto& holder = handedTo ? handedTo : self;
            // The first greeting on an incoming session releases its handshake slot and lifts the
            // deadline it had until the hello.
            if (!counted && holder->greeted && holder->connection == session) {
                if (!helloSeen) {
                    helloSeen = true;
                    slot.release();
                    session->setDeadline(0);
                }
                // A greeted session with file business is counted and leaves the idle list.
                // Without file business it is admitted as an idle session, once.
                if (holder->hasFileBusiness()) {
                    counted = true;
                    network.connectionOpened();
                    if (idle) network.idleSessions().leave(*idle);
                    idle.reset();
                } else if (!idle) {
                    idle = network.idleSessions().admit(session);
                }
            }
            // A counted incoming session whose peer only asks for our shared files is held in the
            // asking sessions, and leaves them as soon as it does more.
            if (!isOutgoing && counted && holder->connection == session) {
                const bool asksOnly = holder->onlyAsks();
                if (asksOnly && !asking) {
                    asking = network.askingSessions().admit(session);
                } else if (!asksOnly && asking) {
                    network.askingSessions().leave(*asking);
                    asking.reset();
                }
            }
        }
    } catch (const std::exception& e) {
        reason = e.what();
    }
    // Every count, list entry and slot taken above is given back, whether the session closed or a
    // read threw.
    if (counted) network.connectionClosed();
    if (idle) network.idleSessions().leave(*idle);
    if (asking) network.askingSessions().leave(*asking);
    slot.release();
    (handedTo ? handedTo : self)->onDisconnected(session, reason);
}

// Requests of the serving side are not answered yet.
void Client::handlePacket(std::uint8_t protocol, std::uint8_t opcode, const std::string& payload) {
    // Any protocol byte other than 0xE3 goes to the extended handler.
    if (protocol != 0xE3) {
        handleExtPacket(opcode, payload);
        return;
    }
    switch (opcode) {
        case kOpHello:
            onHello(payload);
            break;
        // An answer to our hello: the record may be adopted by the network, and asking starts in
        // onGreeted.
        case kOpHelloAnswer:
            readHello(payload, 0);
            network.adoptClient(shared_from_this());
            onGreeted();
            break;
        case kOpSendingPart: {
            // The header is the 16-byte hash followed by the 32-bit start and end offsets, 24
            // bytes in all.
            if (payload.size() < 24) throw ProtocolError("Bad part");
            std::uint64_t cursor = 16;
            const std::int64_t start = readLe32(payload, cursor);
            const std::int64_t end = readLe32(payload, cursor);
            receiveData(start, end, std::string_view(payload).substr(24));
            break;
        }
        case kOpFileNotFound:
            // Only a not-found for the hash of the current task ends the source.
            if (task && payload.size() >= 16 && payload.compare(0, 16, task->fileHash()) == 0) {
                log::debug("ED2K: {} does not have the file", describe());
                setState(State::NoFile, kNoFile);
            }
            break;
        case kOpFileStatus:
            if (task) {
                PartBits parts;
                if (!parseFileStatusAnswer(parts, payload, task->fileHash()))
                    throw ProtocolError("Bad file status");
                // An empty part list stands for a complete file.
                onFileStatus(parts, parts.empty());
            }
            break;
        case kOpHashSetAnswer:
            if (task) onHashSet(payload);
            break;
        case kOpAcceptUpload:
            onAcceptUpload();
            break;
        case kOpOutOfParts:
            onOutOfParts();
            break;
        case kOpFileNameAnswer:
            // A name answer must match the task's hash and carry at least two bytes after the
            // 16-byte hash.
            if (task && payload.size() >= 18 && payload.compare(0, 16, task->fileHash()) == 0) onFileName();
            break;
        case kOpQueueRank: {
            std::uint16_t rank = 0;
            if (parseQueueRank(rank, payload)) onQueueRank(rank);
            break;
        }
        default:
            // Every other opcode goes to the serving side.
            serveRequest(opcode, payload);
            break;
    }
}

// Handles packets of the extended protocol. Every case returns except emule info, which falls
// through to the block after the switch.
void Client::handleExtPacket(std::uint8_t opcode, const std::string& payload) {
    switch (opcode) {
        case kOpEmuleInfo:
            break;
        case kOpCompressedPart: {
            // The 24-byte header holds the hash and the 32-bit start of the packed data; the four
            // bytes after the start are not read.
            if (payload.size() < 24) throw ProtocolError("Bad compressed part");
            std::uint64_t cursor = 16;
            const std::int64_t start = readLe32(payload, cursor);
            receiveCompressed(start, std::string_view(payload).substr(24));
            return;
        }
        case kOpCompressedPartWide: {
            // The wide form has a 64-bit start: 16 + 8 + 4 = 28 bytes of header.
            if (payload.size() < 28) throw ProtocolError("Bad compressed part");
            std::uint64_t cursor = 16;
            const auto start = static_cast<std::int64_t>(readLe64(payload, cursor));
            receiveCompressed(start, std::string_view(payload).substr(28));
            return;
        }
        case kOpSendingPartWide: {
            // The wide form of a plain part: 16-byte hash plus 64-bit start and end, 32 bytes.
            if (payload.size() < 32) throw ProtocolError("Bad part");
            std::uint64_t cursor = 16;
            const auto start = static_cast<std::int64_t>(readLe64(payload, cursor));
            const auto end = static_cast<std::int64_t>(readLe64(payload, cursor));
            receiveData(start, end, std::string_view(payload).substr(32));
            return;
        }
        case kOpQueueRanking:
            if (payload.size() >= 2) {
                std::uint64_t cursor = 0;
                onQueueRank(readLe16(payload, cursor));
            }
            return;
        case kOpAnswerSources:
        case kOpAnswerSources2:
            if (task) onSources(payload, opcode == kOpAnswerSources2);
            return;
        case kOpMultipacketAnswer:
            if (task) {
                MultipacketAnswer answer;
                if (!parseMultipacketAnswer(answer, payload, task->fileHash()))
                    throw ProtocolError("Bad multipacket answer");
                if (answer.hasName) onFileName();
                // A multipacket answer with no status, for a file of one part, counts as a
                // complete file.
                if (answer.hasStatus)
                    onFileStatus(answer.parts, answer.complete);
                else if (task && task->fileSize() <= kOnePartFile)
                    onFileStatus({}, true);
            }
            return;
        case kOpFirewallAck:
            // Only a connection the peer opened to our port shows that port
            // reachable. A peer we asked may answer over a session we opened
            // instead; with that session gone, asked again, it must connect.
            if (!outgoing) {
                network.kad().confirmTcpPortOpen(ed2kToKadIpv4(address));
            } else if (state != State::Downloading && uploadState != UploadState::Uploading &&
                       !acceptPending && network.kad().askFirewallCheckAgain(ed2kToKadIpv4(address))) {
                close("asking for a connection to our port");
            }
            return;
        default:
            serveExtRequest(opcode, payload);
            return;
    }
    {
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
            // A zero UDP port in the info keeps the port learned earlier.
            if (parsed.udpPort != 0) udpPort = parsed.udpPort;
        }
        Capabilities own;
        own.udpPort = network.udpPort();
        if (connection) connection->send(0xC5, kOpEmuleInfoAnswer, emuleInfoPayload(own));
    }
}

// Handles a hello, which the peer sends over a session it opened. The network may already know
// this peer under another record. In that case the session, the capabilities and the greeting go
// to that record, and run reads for it afterwards.
void Client::onHello(const std::string& payload) {
    // A hello has one byte before the hash, so its fields start at offset 1, while an answer
    // starts at 0.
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
        // The adopted record's older session is shut down as if it had dropped, so its blocks and
        // states are reset first.
        adopted->onDisconnected(older, "replaced by a newer connection");
        older->close();
    }
    adopted->connection = session;
    // A hello comes only over a connection the peer opened.
    adopted->outgoing = false;
    adopted->connecting = false;
    adopted->caps = caps;
    adopted->cryptOptions = cryptOptions;
    adopted->udpPort = udpPort;
    adopted->sendHello(true);
    adopted->onGreeted();
    // run reads handedTo for every later packet and for the final onDisconnected of this session.
    handedTo = adopted;
}

// Sends our hello or answer with the network's hash, ID, port and current server; the last
// argument is true only for a hello.
void Client::sendHello(bool answer) {
    if (!connection) return;
    Capabilities own;
    own.udpPort = network.udpPort();
    Endpoint current = network.currentServer();
    connection->send(0xE3, answer ? kOpHelloAnswer : kOpHello,
                     helloPayload(network.userHash(), network.clientId(), network.tcpPort(), current,
                                  "tovrell", own, !answer));
}

// Reads a hello or answer starting at offset. It takes the server from the payload's last six
// bytes when they are set. It replaces the hash, capabilities, UDP port and, if the peer supports
// encryption, the crypt options.
void Client::readHello(const std::string& payload, std::size_t offset) {
    Capabilities parsed = Capabilities::unknown();
    if (!parseHello(parsed, payload, offset)) throw ProtocolError("Bad hello");
    std::uint64_t cursor = offset + 16;
    const std::uint32_t announcedId = readLe32(payload, cursor);
    const std::uint16_t announcedPort = readLe16(payload, cursor);
    // The server address is the last six bytes of the payload, after all tags.
    std::uint64_t serverCursor = payload.size() - 6;
    const Endpoint serverAddress = readAddress(payload, serverCursor);
    if (serverAddress.port != 0 && serverAddress.host != "0.0.0.0") {
        server.host = serverAddress.host;
        server.port = serverAddress.port;
    }
    userHash = parsed.userHash;
    caps = parsed;
    udpPort = parsed.udpPort;
    // Bit 1 is supported, 2 requested, 4 required: a peer that supports and requests encryption
    // gets 1 + 2 = 3.
    if (parsed.cryptSupported)
        cryptOptions = static_cast<std::uint16_t>(1 + 2 * parsed.cryptRequested + 4 * parsed.cryptRequired);
    // Only a peer that connected to us announces a port we did not already dial.
    if (!outgoing && announcedPort != 0) port = announcedPort;
    // A peer we reached ourselves takes connections, though a client that is
    // firewalled in Kad without a server announces the low ID 1.
    clientId = (announcedId > 0xFFFFFF || outgoing) && address != 0 ? address : announcedId;
}

// Runs once the hello exchange is done. It sends a waiting firewall acknowledgement, grants a
// waiting upload slot, and starts asking for the file if the download is waiting on this peer.
void Client::onGreeted() {
    greeted = true;
    if (connection) connection->setTimeout(40);
    if (firewallAckPending) {
        firewallAckPending = false;
        if (connection) connection->send(0xC5, kOpFirewallAck, {});
    }
    if (acceptPending) {
        acceptPending = false;
        grantUploadSlot();
    }
    // A queued source is asked again only over a session we opened.
    if (taskDownloading() &&
        (state == State::Idle || state == State::Connecting || (state == State::Queued && outgoing)))
        requestFile();
}

// Resets the record after the session ends; a call for a session other than the current one does
// nothing. Blocks are released and the download state backs off. A held upload slot either waits
// for a callback, and is then cut off, or the peer leaves the queue.
void Client::onDisconnected(const std::shared_ptr<Connection>& session, const std::string& reason) {
    if (session != connection) return;
    connection.reset();
    greeted = false;
    askedForShared = false;
    log::debug("ED2K: {} disconnected ({})", describe(), reason);
    inflaters.clear();
    releaseRequests();
    // A failed contact backs off by failures; a dropped transfer rests only
    // kDroppedWhileDownloading.
    if (state == State::Connecting || state == State::Asking)
        connectBackOff();
    else if (state == State::Downloading)
        setState(State::Idle, kDroppedWhileDownloading);
    if (uploadState != UploadState::Uploading) return;
    if (callingBack) {
        // slotCutOff makes grantUploadSlot send out-of-parts before the new accept.
        slotCutOff = true;
        network.uploadQueue().callBack(shared_from_this());
    } else {
        network.uploadQueue().remove(shared_from_this());
    }
}

// Each call lengthens the next rest: the first failure gives 120 seconds.
void Client::connectBackOff() {
    ++failures;
    setState(State::Idle, backOffSeconds(failures));
}

// True while the peer matters for a download, an upload, or a request for our shared files.
bool Client::hasFileBusiness() const {
    return task || askedForShared || uploadTask || uploadState != UploadState::None || acceptPending;
}

// True when a request for our shared files is the peer's only business.
bool Client::onlyAsks() const {
    return askedForShared && !task && !uploadTask && uploadState == UploadState::None && !acceptPending;
}

// Both limiters are refilled before either is tested; data is allowed only when both have room.
bool Client::mayReceive(std::int64_t now) {
    // Both buckets are refilled, so neither lags behind the other's wait.
    const bool overall = network.downloadLimiter().refill(now);
    auto* own = task ? task->downloadLimiter() : nullptr;
    return (!own || own->refill(now)) && overall;
}

bool Client::taskDownloading() const {
    return task && task->isDownloading();
}

// Always releases reserved blocks first. With no task the state becomes None and nothing else
// changes. Otherwise the state and the time of the next action are set, the task reschedules its
// peers, and the session is closed unless it is downloading or uploading.
void Client::setState(State next, std::int64_t retrySeconds) {
    releaseRequests();
    if (!task) {
        state = State::None;
        return;
    }
    state = next;
    // A pending connect flag is cleared unless a session is already open.
    connecting = connecting && hasConnection();
    nextAction = steadyNow() + retrySeconds * kSecond;
    task->schedulePeers();
    if (hasConnection() && next != State::Downloading && uploadState == UploadState::None)
        close(reasonOf(next));
}

// A client serves one download at a time; attaching a second is ignored. A new task starts from
// Idle with no known parts and no failures.
void Client::attachTask(Download* download, std::int32_t sourceOrigin) {
    if (task) return;
    task = download;
    origin = sourceOrigin;
    state = State::Idle;
    nextAction = 0;
    failures = 0;
    peerParts.clear();
    peerComplete = false;
    sourcesAsked = false;
}

// Cancels a running transfer, detaches the task and closes the session unless an upload or a
// connect still needs it.
void Client::dropDownload() {
    if (!task) return;
    if (state == State::Downloading && hasConnection()) connection->send(0xE3, kOpCancelTransfer, {});
    releaseRequests();
    task = nullptr;
    state = State::None;
    queueRank = 0;
    if (uploadState != UploadState::None) return;
    if (hasConnection() && !connecting) close("source no longer needed");
}

// Returns this peer's reserved blocks to the task and forgets the request and received counts.
void Client::releaseRequests() {
    if (task) task->releaseBlocks(*this);
    requests.clear();
    received.clear();
}

// Makes the next contact for a downloading task. Over a greeted session it asks again at once.
// Otherwise a peer with a reachable ID is dialled, if a connection can be opened or freed. A low
// ID gets a server callback request.
void Client::contact() {
    if (!taskDownloading()) return;
    const std::int64_t now = steadyNow();
    lastAsk = now;
    if (hasConnection()) {
        if (greeted) requestFile();
        return;
    }
    if (connecting) return;
    if (!isLowId()) {
        if (!network.canConnect() && !network.makeRoomForDownload()) {
            nextAction = now + kNoFreeConnection * kSecond;
            return;
        }
        state = State::Connecting;
        connecting = true;
        asio::co_spawn(
            network.engine().io(), [self = shared_from_this()] { return self->connect(); }, asio::detached);
        return;
    }
    // A low ID can only be reached through a callback; tick gives up after kCallbackWait if none
    // arrives.
    if (network.session().requestCallback(clientId, server)) {
        state = State::Connecting;
        connecting = true;
        nextAction = now + kCallbackWait * kSecond;
        log::debug("ED2K: asked the server for a callback from {}", describe());
    } else {
        setState(State::Idle, kCallbackRefused);
    }
}

// Asks for the file's name and status, and for sources when wanted. A peer with multipacket gets
// one combined packet; others get separate requests. Sources are asked only once per attached
// task.
void Client::requestFile() {
    if (!task || !connection) return;
    state = State::Asking;
    hashSetAsked = false;
    lastAsk = steadyNow();
    const PartBits own = task->partStatus();
    const std::string& hash = task->fileHash();
    const bool wantSources = !sourcesAsked && task->peerCount() < kSourceRequestPeerLimit;
    if (caps.multipacket) {
        Capabilities asked = caps;
        // AICH is never asked, and source exchange only when sources are wanted.
        asked.aichVersion = 0;
        if (!wantSources) {
            asked.sourceExchangeVersion = 0;
            asked.sourceExchange2 = false;
        }
        connection->send(0xC5, caps.extMultipacket ? kOpMultipacketExt : kOpMultipacket,
                         multipacketRequest(hash, static_cast<std::int64_t>(task->fileSize()), own, asked,
                                            caps.extMultipacket));
    } else {
        std::string nameRequest = hash;
        // Extended request versions add our part status (version 1) and a zero 16-bit field
        // (version 2).
        if (caps.extendedRequestsVersion >= 1) appendFileStatus(nameRequest, own);
        if (caps.extendedRequestsVersion >= 2) nameRequest += le16(0);
        connection->send(0xE3, kOpFileName, nameRequest);
        connection->send(0xE3, kOpStatusRequest, hash);
        if (wantSources) {
            auto [opcode, request] = sourceRequestFor(caps, hash);
            if (opcode != 0) connection->send(0xC5, opcode, request);
        }
    }
    if (wantSources) sourcesAsked = true;
}

// Without multipacket, a file of one part sends no status, so the name answer stands for a
// complete file.
void Client::onFileName() {
    if (state == State::Asking && task->fileSize() <= kOnePartFile && !caps.multipacket)
        onFileStatus({}, true);
}

// Takes a file status, or a complete flag, during asking or queueing. A peer with nothing we need
// rests. Otherwise the hash set is asked once if the task still needs it, or an upload is asked at
// once.
void Client::onFileStatus(const PartBits& parts, bool complete) {
    if (state != State::Asking && state != State::Queued) return;
    peerComplete = complete;
    peerParts = complete ? PartBits{} : parts;
    // A part list whose length differs from the task's part count ends the session as a protocol
    // error.
    if (!complete && parts.size() != task->partCount()) throw ProtocolError("File status of the wrong size");
    if (!task->wantsPartsOf(peerParts)) {
        log::debug("ED2K: {} has no part we need", describe());
        setState(State::NoNeededParts, kNoNeededParts);
        return;
    }
    if (!task->needsHashSet()) {
        requestUpload();
    } else if (!hashSetAsked) {
        hashSetAsked = true;
        connection->send(0xE3, kOpHashSetRequest, task->fileHash());
    }
}

// A hash set that does not parse or is refused by the task ends the session as a protocol error.
void Client::onHashSet(const std::string& payload) {
    std::vector<std::string> hashes;
    if (!parseHashSetAnswer(hashes, payload, task->fileHash()) || !task->acceptHashSet(hashes))
        throw ProtocolError("Bad hash set");
    requestUpload();
}

// Asks for an upload only while asking or queued, and only over an open session.
void Client::requestUpload() {
    if ((state == State::Asking || state == State::Queued) && hasConnection())
        connection->send(0xE3, kOpStartUpload, task->fileHash());
}

// A rank means we wait in the peer's queue. It resets failures, reasks after kReaskInterval and
// closes the session unless we are uploading to the peer. A rank arriving during a transfer is
// ignored.
void Client::onQueueRank(std::uint16_t rank) {
    if (!task || state == State::Downloading) return;
    log::debug("ED2K: queued at {} with rank {}", describe(), rank);
    state = State::Queued;
    queueRank = rank;
    failures = 0;
    nextAction = steadyNow() + kReaskInterval * kSecond;
    if (uploadState == UploadState::None) close("queued");
}

// A slot granted for a task that is no longer downloading is cancelled at once.
void Client::onAcceptUpload() {
    if (!taskDownloading()) {
        if (connection) connection->send(0xE3, kOpCancelTransfer, {});
        return;
    }
    log::debug("ED2K: {} granted an upload slot", describe());
    state = State::Downloading;
    queueRank = 0;
    lastData = steadyNow();
    if (connection) connection->setTimeout(kDataSilence);
    requestBlocks();
}

// The peer ended the slot: blocks are released and the source reasks later from Queued, keeping
// its session.
void Client::onOutOfParts() {
    if (state != State::Downloading) return;
    log::debug("ED2K: {} ended our upload slot", describe());
    releaseRequests();
    state = State::Queued;
    nextAction = steadyNow() + kReaskInterval * kSecond;
    task->schedulePeers();
}

// Fills requests up to kMaxRequests with blocks the task picks for this peer's parts. When nothing
// is picked and nothing is outstanding, the transfer is cancelled and the source rests.
void Client::requestBlocks() {
    if (state != State::Downloading || !task || requests.size() >= kMaxRequests) return;
    auto blocks = task->pickBlocks(*this, peerParts, kMaxRequests - requests.size());
    if (!blocks.empty()) {
        ByteRanges ranges;
        for (const auto& block : blocks) {
            requests.push_back(block);
            received[block.first] = 0;
            ranges.push_back(block);
        }
        // Files of more than 0xFFFFFFFF bytes need 64-bit offsets, sent in the wide packet.
        const bool wide = task->fileSize() > 0xFFFFFFFFull;
        if (connection)
            connection->send(wide ? 0xC5 : 0xE3, wide ? kOpRequestPartsWide : kOpRequestParts,
                             requestPartsPayload(task->fileHash(), ranges, wide));
        return;
    }
    // Outstanding blocks may still finish; new ones are tried after each completed block.
    if (!requests.empty()) return;
    log::debug("ED2K: nothing left to request from {}", describe());
    if (connection) connection->send(0xE3, kOpCancelTransfer, {});
    setState(task->wantsPartsOf(peerParts) ? State::Idle : State::NoNeededParts, kStoppedSending);
}

// Accepts plain block data only while downloading, and only for ranges this peer has reserved. It
// charges the meters and limiters, hands the bytes to the task, and adds them to the first request
// that holds the range. A block whose received count reaches its size is finished.
void Client::receiveData(std::int64_t start, std::int64_t end, std::string_view bytes) {
    if (!task || state != State::Downloading) return;
    // An empty or reversed range, or one whose length differs from the bytes, ends the session.
    if (start >= end || end - start != static_cast<std::int64_t>(bytes.size()))
        throw ProtocolError("Bad part range");
    if (!task->isReservedBy(*this, start, end)) return;
    const std::int64_t now = steadyNow();
    lastData = now;
    const auto length = static_cast<std::int64_t>(bytes.size());
    downloadMeter.add(length, now);
    network.downloadLimiter().consume(length, now);
    if (auto* own = task->downloadLimiter()) own->consume(length, now);
    network.uploadQueue().addDownloaded(userHash, length);
    task->receiveData(*this, start, bytes);
    // Example: for a block [0, 184320), three pieces of 61440 bytes bring the count to 184320 and
    // finish it.
    for (const auto& block : requests) {
        if (block.first > start || end > block.second) continue;
        auto& count = received[block.first];
        count += length;
        if (count >= block.second - block.first) blockDone(block);
        break;
    }
}

// Inflates packed data for the request that holds start and passes the result on as plain data.
// Each block has its own inflater, so inflated bytes are placed after those the block already
// produced. Data for no outstanding block is ignored.
void Client::receiveCompressed(std::int64_t start, std::string_view packed) {
    if (!task || state != State::Downloading) return;
    auto block = std::find_if(requests.begin(), requests.end(),
                              [&](const Block& b) { return b.first <= start && start < b.second; });
    if (block == requests.end()) return;
    const Block range = *block;
    auto& inflater = inflaters[range.first];
    if (!inflater) inflater = std::make_unique<Inflater>();
    // before is what the block's stream has produced so far. Example: block [0, 184320) with 50000
    // bytes produced leaves room 134320, and the next output starts at offset 50000.
    const std::uint64_t before =
        inflater->active && inflater->blockStart == range.first ? inflater->total : 0;
    const std::uint64_t room = static_cast<std::uint64_t>(range.second - range.first) - before;
    std::string out;
    if (!inflater->inflateChunk(out, packed, range.first, room)) throw ProtocolError("Bad compressed data");
    // A chunk may produce nothing yet; zlib then holds the data until more input comes.
    if (out.empty()) return;
    // A finished stream leaves the inflater inactive, so it is dropped before the block completes.
    if (!inflater->active) inflaters.erase(range.first);
    const std::int64_t begin = range.first + static_cast<std::int64_t>(before);
    const std::int64_t finish = begin + static_cast<std::int64_t>(out.size());
    receiveData(begin, finish, out);
}

// Forgets the block's counts and inflater, returns it to the task, and at once requests more.
void Client::blockDone(Block block) {
    std::erase(requests, block);
    received.erase(block.first);
    inflaters.erase(block.first);
    task->releaseBlock(*this, block);
    requestBlocks();
}

// Adds sources sent by this peer to the current task. Answers that do not parse are ignored
// without error.
void Client::onSources(const std::string& payload, bool second) {
    SourceAnswer answer;
    const bool parsed =
        second ? parseSourceAnswer2(answer, payload, task->fileHash())
               : parseSourceAnswer(answer, payload, task->fileHash(), caps.sourceExchangeVersion);
    if (!parsed) return;
    log::debug("ED2K: {} sent {} sources", describe(), answer.entries.size());
    Download* download = task;
    for (const auto& entry : answer.entries) {
        // A peer names other peers; it may not point us at multicast or
        // reserved space, nor at loopback unless it is on loopback itself.
        if (!Network::acceptableSource(parseIpv4(entry.client.host), address)) continue;
        Endpoint endpoint{entry.client.host, entry.client.port, entry.cryptOptions, entry.userHash};
        download->addSource(endpoint, 0, entry.server, 3);
    }
}

// Acts on the time now for the download side. It cancels a transfer that has been silent too long
// and gives up a callback that never came. For a queued source whose reask time has come, it sends
// one UDP reask. It falls back to a TCP contact if the peer has no UDP, or after kUdpAnswerWait
// without an answer.
void Client::tick(std::int64_t now) {
    if (state == State::Downloading && now - lastData > kDataSilence * kSecond) {
        log::debug("ED2K: {} stopped sending", describe());
        if (connection) connection->send(0xE3, kOpCancelTransfer, {});
        setState(State::Idle, kStoppedSending);
        return;
    }
    // Only a callback attempt for a low ID times out here; a direct connect has its own 20-second
    // limit.
    if (state == State::Connecting && connecting && isLowId() && now >= nextAction) {
        connecting = false;
        setState(State::Idle, kCallbackFailed);
        return;
    }
    if (state != State::Queued || hasConnection() || now < nextAction || !taskDownloading()) return;
    // A UDP reask needs the peer's UDP port, UDP version 3 or more, and a known address; the part
    // status is included from version 4.
    if (udpPort != 0 && caps.udpVersion >= 3 && address != 0 && reaskSent == 0) {
        reaskSent = now;
        network.sendDatagram(
            asio::ip::udp::endpoint(asio::ip::make_address_v4(formatIpv4(address)), udpPort),
            makeDatagram(0xC5, kOpReaskPing,
                         reaskPingPayload(task->fileHash(), task->partStatus(), 0, caps.udpVersion >= 4)));
        return;
    }
    if (reaskSent == 0 || now - reaskSent > kUdpAnswerWait * kSecond) {
        reaskSent = 0;
        contact();
    }
}

// Handles a UDP answer from this peer. A reask ack counts only while queued; an ack that does not
// parse is ignored. Each answer clears reaskSent, so tick does not fall back to TCP.
void Client::handleUdp(std::uint8_t opcode, const std::string& payload) {
    switch (opcode) {
        case kOpReaskAck: {
            if (state != State::Queued) return;
            ReaskAck ack;
            if (!parseReaskAck(ack, payload)) return;
            reaskSent = 0;
            queueRank = ack.rank;
            // An ack without parts keeps the parts known before.
            if (!ack.parts.empty()) peerParts = ack.parts;
            nextAction = steadyNow() + kReaskInterval * kSecond;
            return;
        }
        case kOpUdpFileNotFound:
            reaskSent = 0;
            setState(State::NoFile, kNoFile);
            return;
        case kOpQueueFull:
            reaskSent = 0;
            nextAction = steadyNow() + kReaskInterval * kSecond;
            return;
        case kOpReaskPing:
            answerReask(payload);
            return;
        default:
            return;
    }
}

// Gives the peer an upload slot. With no upload task the peer just leaves the queue. Over a
// greeted session the slot starts at once. Otherwise it waits in acceptPending until onGreeted,
// dialling the peer when it has a reachable ID. Without a way to reach it, the peer leaves the
// queue.
void Client::grantUploadSlot() {
    auto self = shared_from_this();
    if (!uploadTask) {
        network.uploadQueue().remove(self);
        return;
    }
    uploadSent.clear();
    uploadQuietSince = 0;
    callingBack = false;
    if (hasConnection() && greeted) {
        log::debug("ED2K: upload slot for {}", describe());
        uploadState = UploadState::Uploading;
        slotUploaded = 0;
        // A slot that was cut off by a dropped session is first ended, then granted anew.
        if (slotCutOff) connection->send(0xE3, kOpOutOfParts, {});
        slotCutOff = false;
        connection->send(0xE3, kOpAcceptUpload, {});
        connection->setTimeout(100);
        return;
    }
    acceptPending = true;
    uploadState = UploadState::Uploading;
    // A session that is open but not greeted, or a connect in progress, will grant the slot from
    // onGreeted.
    if (hasConnection() || connecting) return;
    if (!isLowId() && address != 0) {
        connecting = true;
        asio::co_spawn(
            network.engine().io(), [self] { return self->connect(); }, asio::detached);
        return;
    }
    // A low ID with no session cannot be reached from here, so the slot is given up.
    acceptPending = false;
    network.uploadQueue().remove(self);
}

// Ends an active slot: it tells the peer it is out of parts and clears all upload state.
void Client::endUploadSlot() {
    if (uploadState != UploadState::Uploading) return;
    log::debug("ED2K: ending the upload slot of {}", describe());
    if (connection) connection->send(0xE3, kOpOutOfParts, {});
    clearUploadSlot();
}

// Resets all slot state, including a pending accept and any callback; the peer's place in the
// upload queue is not touched.
void Client::clearUploadSlot() {
    uploadState = UploadState::None;
    acceptPending = false;
    uploadRequests.clear();
    uploadSent.clear();
    uploadQuietSince = 0;
    callingBack = false;
}

// Removes this peer from the upload queue.
void Client::leaveUploadQueue() {
    network.uploadQueue().remove(shared_from_this());
}

}  // namespace quarn::ed2k
