#include "ed2k/Network.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <filesystem>

#include "core/Engine.h"
#include "core/FileHelpers.h"
#include "core/Log.h"
#include "core/Options.h"
#include "core/Path.h"
#include "core/TaskFactory.h"
#include "core/Text.h"
#include "ed2k/Client.h"
#include "ed2k/Connection.h"
#include "ed2k/Download.h"
#include "ed2k/Obfuscation.h"
#include "ed2k/SearchManager.h"
#include "ed2k/ServerMet.h"
#include "ed2k/ServerSession.h"
#include "ed2k/StateStore.h"
#include "ed2k/UploadQueue.h"
#include "ed2k/Wire.h"
#include "ed2k/kad/Kad.h"
#include "ed2k/kad/KadStateCodec.h"
#include "ed2k/kad/RoutingTable.h"
#include "http/StateStore.h"
#include "net/PortMapper.h"

namespace quarn::ed2k {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// The steady clock's epoch is unspecified, so only differences between two results mean anything.
std::int64_t steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::uint32_t wireAddress(const asio::ip::address& address) {
    if (!address.is_v4()) return 0;
    auto bytes = address.to_v4().to_bytes();
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

namespace {

// An expired weak pointer counts as done, so a connection destroyed meanwhile never holds up
// shutdown.
bool anyFlushing(const std::vector<std::weak_ptr<Connection>>& connections) {
    return std::any_of(connections.begin(), connections.end(), [](const std::weak_ptr<Connection>& weak) {
        auto connection = weak.lock();
        return connection && connection->flushing();
    });
}

// The tick writes credits at most once per this interval; stop writes them once more.
constexpr std::int64_t kCreditSaveInterval = 300 * kSecond;

// An accepted peer has this long to finish its handshake and say hello.
constexpr std::int64_t kHelloDeadline = 40 * kSecond;
// How long the accept loop rests when the process is out of descriptors.
constexpr auto kDescriptorPause = std::chrono::seconds(1);

// Per-process and system-wide exhaustion are treated alike: both make the accept loop pause.
bool outOfDescriptors(const boost::system::error_code& error) {
    return error == boost::system::errc::too_many_files_open ||
           error == boost::system::errc::too_many_files_open_in_system;
}

// Takes the wire form, so the low byte is the first octet and any 127.x.y.z counts.
bool isLoopback(std::uint32_t address) {
    return (address & 0xFF) == 127;
}

// Both records name the same peer: equal known addresses, or, for a peer
// known only by its low ID, equal client IDs.
bool sameAddress(const Client& a, const Client& b) {
    // Client IDs are compared only when at least one address is unknown, and a zero ID never
    // matches.
    if (a.address != 0 && b.address != 0) return a.address == b.address;
    return a.clientId != 0 && a.clientId == b.clientId;
}

}  // namespace

// Order matters: the store must exist before the hash and credits load, the upload queue before
// applyLimits sets its slots, session and Kad before addSources feeds them, and listen before
// updatePortMapping so the bound ports are known.
Network::Network(Engine& engine)
    : engine_(engine), strangerPause_(engine.io()), tickTimer_(engine.io()), acceptPause_(engine.io()) {
    // Starting the clock here puts the first periodic credit save five minutes after start.
    lastCreditSave_ = steadyNow();
    store_ = std::make_unique<StateStore>(StateStore::defaultPath(engine_.stateStore()));
    userHash_ = store_->loadUserHash();
    uploadQueue_ = std::make_unique<UploadQueue>();
    uploadQueue_->importCredits(store_->loadCredits());
    session_ = std::make_unique<ServerSession>(*this);
    searches_ = std::make_unique<SearchManager>(*this);
    kad_ = std::make_unique<Kad>(*this);
    // Called before listen, so its updatePortMapping step is skipped; the explicit call below does
    // that job.
    applyLimits();
    listen();
    const Options& options = *engine_.options();
    addSources(options.get("ed2k-server"), options.get("ed2k-server-list"), options.get("ed2k-node-list"));
    updatePortMapping();
    scheduleTick();
    log::info("ED2K: user hash {}, TCP port {}, UDP port {}", toHex(userHash_), tcpPort_, udpPort_);
}

Network::~Network() = default;

bool Network::savedKadContacts(Engine& engine) {
    // The path is built directly; the regular-file check comes first so that a StateStore is
    // opened only on a file that already exists.
    const std::string path = joinPath(joinPath(engine.stateStore().root(), "ed2k"), "state.db");
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return false;
    KadState state;
    // A missing or undecodable Kad record counts as no contacts.
    if (!decodeKadState(StateStore(path).readMeta("kad_state"), state)) return false;
    if (!state.routerContacts.empty()) return true;
    return std::any_of(state.buckets.begin(), state.buckets.end(), [](const RoutingTable::Bucket& bucket) {
        return !bucket.live.empty() || !bucket.replacements.empty();
    });
}

// Re-applies the options when called again. Example: "ed2k-max-connections" 50 gives budget 50, 10
// reserved and an asking limit of 40; 0 or a negative value gives budget 1, none reserved and an
// asking limit of 1.
void Network::applyLimits() {
    const Options& options = *engine_.options();
    uploadLimiter_.setRate(options.getInt("max-overall-upload-limit"));
    downloadLimiter_.setRate(options.getInt("max-overall-download-limit"));
    uploadQueue_->setSlots(options.getInt("ed2k-upload-slots"));
    const auto budget =
        static_cast<std::size_t>(std::max<std::int64_t>(1, options.getInt("ed2k-max-connections")));
    handshakes_.setLimit(budget);
    idleSessions_.setLimit(budget);
    askingSessions_.setLimit(std::max<std::size_t>(1, budget - reservedForDownloads(budget)));
    // Refreshes the mapping only once listen has bound a socket.
    if (acceptor_ || udpSocket_) updatePortMapping();
}

void Network::listen() {
    const Options& options = *engine_.options();
    const std::int64_t firstTcp = options.getInt("ed2k-listen-port");
    // Tries up to eleven consecutive ports from the configured one; with 0 the kernel picks a free
    // port and the first success ends the loop. Example: 65530 tries 65530 to 65535 and skips the
    // rest.
    for (std::int64_t i = 0; i <= 10 && !acceptor_; ++i) {
        const std::int64_t port = firstTcp == 0 ? 0 : firstTcp + i;
        if (port > 65535) continue;
        try {
            auto acceptor = std::make_unique<tcp::acceptor>(engine_.io());
            acceptor->open(tcp::v4());
            acceptor->set_option(tcp::acceptor::reuse_address(true));
            acceptor->bind(tcp::endpoint(tcp::v4(), static_cast<std::uint16_t>(port)));
            acceptor->listen();
            // Reading the bound port back reports the kernel's choice when the option was 0.
            tcpPort_ = acceptor->local_endpoint().port();
            acceptor_ = std::move(acceptor);
        } catch (const std::exception& e) {
            log::debug("ED2K: TCP port {} unavailable: {}", port, e.what());
        }
    }
    if (!acceptor_) log::warn("ED2K: cannot listen on a TCP port; other clients cannot connect");

    const std::int64_t firstUdp = options.getInt("ed2k-udp-listen-port");
    for (std::int64_t i = 0; i <= 10 && !udpSocket_; ++i) {
        const std::int64_t port = firstUdp == 0 ? 0 : firstUdp + i;
        if (port > 65535) continue;
        try {
            auto socket = std::make_unique<udp::socket>(engine_.io());
            socket->open(udp::v4());
            socket->bind(udp::endpoint(udp::v4(), static_cast<std::uint16_t>(port)));
            // Sends are tried at once; what the kernel cannot take waits in our queue.
            socket->non_blocking(true);
            udpPort_ = socket->local_endpoint().port();
            udp::socket::send_buffer_size size;
            socket->get_option(size);
            // A negative size clamps to 0, which strangersMaySend treats as an unknown buffer.
            sendBuffer_ = static_cast<std::size_t>(std::max(size.value(), 0));
            udpSocket_ = std::move(socket);
        } catch (const std::exception& e) {
            log::debug("ED2K: UDP port {} unavailable: {}", port, e.what());
        }
    }
    if (!udpSocket_) log::warn("ED2K: cannot listen on a UDP port; Kad is unavailable");

    // Each loop runs only for a socket that bound, and ends when stop closes it.
    if (acceptor_) asio::co_spawn(engine_.io(), acceptLoop(), asio::detached);
    if (udpSocket_) asio::co_spawn(engine_.io(), receiveLoop(), asio::detached);
}

asio::awaitable<void> Network::acceptLoop() {
    bool warned = false;
    while (acceptor_ && acceptor_->is_open()) {
        tcp::socket socket(engine_.io());
        boost::system::error_code error;
        co_await acceptor_->async_accept(socket, asio::redirect_error(asio::use_awaitable, error));
        // Aborted means the acceptor was closed; the loop ends without touching anything else.
        if (error == asio::error::operation_aborted) co_return;
        if (error) {
            // Other errors end the loop only during shutdown; otherwise the next accept is tried.
            if (stopping_) co_return;
            if (outOfDescriptors(error)) {
                // Retrying at once would spin: the kernel refuses every accept
                // until a descriptor is free again.
                if (!warned) log::warn("ED2K: out of file descriptors; incoming connections wait");
                warned = true;
                acceptPause_.expires_after(kDescriptorPause);
                co_await acceptPause_.async_wait(asio::redirect_error(asio::use_awaitable, error));
                if (error == asio::error::operation_aborted) co_return;
            }
            continue;
        }
        // Resetting the flag lets a later descriptor shortage warn again.
        warned = false;
        // A hard ceiling ten above the connection budget: sockets past it are closed at once,
        // before any handshake or per-address bookkeeping.
        if (connectionCount_ >= engine_.options()->getInt("ed2k-max-connections") + 10) {
            socket.close(error);
            continue;
        }
        asio::co_spawn(engine_.io(), incoming(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> Network::incoming(tcp::socket socket) {
    boost::system::error_code error;
    auto peer = socket.remote_endpoint(error);
    // Wire addresses are IPv4 only, so other peers are dropped; returning destroys and closes the
    // socket.
    if (error || !peer.address().is_v4()) co_return;
    const std::uint32_t from = wireAddress(peer.address());
    // The first connection from an address creates its counter with kIncomingPerAddress slots;
    // with four sessions from one address a fifth is refused. The tick removes counters with
    // nothing held.
    auto fromAddress = incomingByAddress_.try_emplace(from, kIncomingPerAddress).first->second.tryAcquire();
    if (!fromAddress) {
        log::debug("ED2K: refused a connection from {}: too many from that address",
                   peer.address().to_string());
        co_return;
    }
    // Strangers that never finish their handshake may not pile up sockets.
    auto slot = handshakes_.tryAcquire();
    // With every handshake slot taken the socket is dropped silently.
    if (!slot) co_return;
    auto connection = std::make_shared<Connection>(std::move(socket));
    connection->setTimeout(40);
    // Dripping a byte now and then keeps an idle time-out going, not this.
    connection->setDeadline(steadyNow() + kHelloDeadline);
    try {
        co_await connection->incomingHandshake(userHash_);
    } catch (const std::exception& e) {
        log::debug("ED2K: incoming connection from {}:{} failed: {}", peer.address().to_string(), peer.port(),
                   e.what());
        connection->close();
        co_return;
    }
    // Shutdown may have begun while the handshake was awaited.
    if (stopping_) {
        connection->close();
        co_return;
    }
    // The slot stays taken until the peer's hello: until then it is a
    // stranger, kept out of the connections that outgoing connects draw on.
    auto client = std::make_shared<Client>(*this, from, connection->remote().port());
    // Both the handshake slot and the per-address slot now belong to the client's connection.
    client->takeConnection(connection, false, std::move(slot), std::move(fromAddress));
}

asio::awaitable<void> Network::receiveLoop() {
    // One 64 KiB buffer, reused for every datagram, holds any UDP payload.
    std::string buffer(65536, '\0');
    while (udpSocket_ && udpSocket_->is_open()) {
        udp::endpoint sender;
        boost::system::error_code error;
        const std::size_t n = co_await udpSocket_->async_receive_from(
            asio::buffer(buffer), sender, asio::redirect_error(asio::use_awaitable, error));
        if (error == asio::error::operation_aborted) co_return;
        if (error) {
            if (stopping_) co_return;
            continue;
        }
        // substr copies only the bytes received, not the whole buffer.
        handleDatagram(sender, buffer.substr(0, n));
    }
}

void Network::handleDatagram(const udp::endpoint& sender, const std::string& bytes) {
    // Every handler reads at least the byte at index 1, so one-byte datagrams are dropped, as are
    // non-IPv4 senders.
    if (bytes.size() <= 1 || !sender.address().is_v4()) return;
    switch (static_cast<std::uint8_t>(bytes[0])) {
        case 0xE4:
        case 0xE5:
            kad_->handlePacket(sender, bytes);
            return;
        case 0xC5:
            handleEmuleDatagram(sender, bytes);
            return;
        case 0xE3:
            return;
        default:
            break;
    }
    // An obfuscated datagram: the Kad node gets the first look; then it may
    // be a client datagram.
    if (kad_->receive(sender, bytes)) return;
    std::string plain;
    // The key material is our user hash and the sender's wire address; a datagram that fails to
    // decode is dropped.
    if (!deobfuscateDatagram(bytes, userHash_, wireAddress(sender.address()), plain)) return;
    // Only a decoded client datagram is accepted; decoded data with any other first byte is
    // dropped.
    if (plain.size() > 1 && static_cast<std::uint8_t>(plain[0]) == 0xC5) handleEmuleDatagram(sender, plain);
}

void Network::handleEmuleDatagram(const udp::endpoint& sender, const std::string& bytes) {
    const std::uint32_t address = wireAddress(sender.address());
    std::shared_ptr<Client> match;
    // A linear scan: an exact UDP port match wins, otherwise the first client at that address in
    // key order. Example: clients at one address with UDP ports 4672 and 4673; a datagram from
    // 4673 goes to the second, one from 5000 to the first.
    for (const auto& [key, client] : clients_) {
        if (client->address != address) continue;
        if (client->udpPort == sender.port()) {
            match = client;
            break;
        }
        if (!match) match = client;
    }
    if (!match) return;
    try {
        // Byte 1 is the opcode and the payload starts at byte 2; a handler exception drops only
        // this packet.
        match->handleUdp(static_cast<std::uint8_t>(bytes[1]), bytes.substr(2));
    } catch (const std::exception& e) {
        log::debug("ED2K: bad UDP packet from {}: {}", sender.address().to_string(), e.what());
    }
}

void Network::sendDatagram(const udp::endpoint& to, std::string bytes, SendShare share) {
    if (!udpSocket_ || !udpSocket_->is_open()) return;
    SendQueue& queue = share == SendShare::Own ? ownQueue_ : strangerQueue_;
    // Skipping the queue only when it is empty keeps each share in order. A stranger's answer also
    // needs our queue empty, no write wait pending and room in its part of the buffer.
    if (queue.items.empty() &&
        (share == SendShare::Own || (ownQueue_.items.empty() && !sendWaiting_ && strangersMaySend()))) {
        boost::system::error_code error;
        udpSocket_->send_to(asio::buffer(bytes), to, 0, error);
        // Other errors (no route, a refusal the kernel remembered) lose this
        // datagram only, as a send that went out and was lost would.
        if (error != asio::error::would_block && error != asio::error::try_again) return;
    }
    // Drops the oldest until the queue holds fewer than kSendQueueLimit items and the new datagram
    // fits within kSendQueueBytes.
    while (!queue.items.empty() &&
           (queue.items.size() >= kSendQueueLimit || queue.bytes + bytes.size() > kSendQueueBytes))
        dropDatagram(queue);
    queue.bytes += bytes.size();
    queue.items.push_back({to, std::move(bytes), steadyNow()});
    // Tries the queues at once, unless a write wait is already pending.
    flushDatagrams();
}

// Precondition: the queue is not empty. Both the running total and the count since the last log go
// up.
void Network::dropDatagram(SendQueue& queue) {
    queue.bytes -= queue.items.front().bytes.size();
    queue.items.pop_front();
    ++droppedDatagrams_;
    ++unreportedDrops_;
}

bool Network::strangersMaySend() const {
    int pending = 0;
    // Without the count the kernel's own refusal is the only limit.
    if (sendBuffer_ == 0 || ::ioctl(udpSocket_->native_handle(), SIOCOUTQ, &pending) != 0) return true;
    // Example: a 200000-byte buffer holds strangers back once 100000 bytes wait in the kernel.
    return static_cast<std::size_t>(pending) < sendBuffer_ / 2;
}

void Network::flushDatagrams() {
    // A pending write wait will call back here, so only one wait is ever outstanding.
    if (sendWaiting_ || !udpSocket_ || !udpSocket_->is_open()) return;
    const std::int64_t now = steadyNow();
    bool blocked = false;
    bool strangersHeld = false;
    // Our queue drains first; strangers' answers go only after it is empty.
    for (SendQueue* queue : {&ownQueue_, &strangerQueue_}) {
        while (!blocked && !queue->items.empty()) {
            // An answer a second late is worth less than the room it takes.
            if (now - queue->items.front().queuedAt > kSecond) {
                dropDatagram(*queue);
                continue;
            }
            // Holding strangers leaves our own queue unaffected, since it was drained first.
            if (queue == &strangerQueue_ && !strangersMaySend()) {
                strangersHeld = true;
                break;
            }
            boost::system::error_code error;
            udpSocket_->send_to(asio::buffer(queue->items.front().bytes), queue->items.front().to, 0, error);
            // A full socket stops both queues; the front datagram stays queued for the retry.
            if (error == asio::error::would_block || error == asio::error::try_again) {
                blocked = true;
                break;
            }
            queue->bytes -= queue->items.front().bytes.size();
            queue->items.pop_front();
        }
    }
    if (blocked) {
        sendWaiting_ = true;
        // The socket lives as long as the hub; closing it cancels the wait.
        udpSocket_->async_wait(udp::socket::wait_write, [this](const boost::system::error_code& error) {
            if (error == asio::error::operation_aborted) return;
            sendWaiting_ = false;
            flushDatagrams();
        });
        return;
    }
    // The pause runs only when the socket was not full, and at most one pause at a time.
    if (!strangersHeld || strangerPauseSet_) return;
    // The socket would take more, but the buffer is the strangers' to share:
    // a look again shortly, when the kernel has sent or given up on some.
    strangerPauseSet_ = true;
    strangerPause_.expires_after(std::chrono::milliseconds(20));
    strangerPause_.async_wait([this](const boost::system::error_code& error) {
        if (error == asio::error::operation_aborted) return;
        strangerPauseSet_ = false;
        flushDatagrams();
    });
}

void Network::addSources(const std::string& server, const std::string& serverList,
                         const std::string& nodeList) {
    std::vector<ServerInfo> preferred;
    // Each server entry, list path and nodes path is handled once per process; the prefixes keep a
    // server and a file of the same text apart.
    for (const auto& item : split(server, ',')) {
        // The key goes in before parsing, so a bad entry is warned about once and never retried.
        if (!sourceKeys_.insert("server:" + item).second) continue;
        try {
            ServerInfo info;
            info.endpoint = parseEndpoint(item);
            preferred.push_back(std::move(info));
        } catch (const std::exception& e) {
            log::warn("ED2K: ignoring server {}: {}", item, e.what());
        }
    }
    // Servers named directly go in with true, those from a list with false.
    if (!preferred.empty()) session_->addServers(preferred, true);
    if (!serverList.empty() && sourceKeys_.insert("list:" + serverList).second) readServerList(serverList);
    if (!nodeList.empty() && sourceKeys_.insert("nodes:" + nodeList).second) {
        kad_->importNodes(nodeList);
    }
}

void Network::readServerList(const std::string& path) {
    auto bytes = readWholeFile(path);
    if (!bytes) {
        log::warn("ED2K: cannot read the server list {}", quarn::displayPath(path));
        return;
    }
    std::vector<ServerInfo> list;
    try {
        // A parse error or an empty result falls back to reading the file as text.
        list = readServerMet(*bytes);
    } catch (const std::exception&) {
        list.clear();
    }
    if (list.empty()) {
        // The text form has one endpoint per line, '#' starting a comment line; lines that do not
        // parse are skipped silently.
        for (const auto& line : split(*bytes, '\n')) {
            if (line.empty() || line.front() == '#') continue;
            try {
                ServerInfo info;
                info.endpoint = parseEndpoint(line);
                list.push_back(std::move(info));
            } catch (const std::exception&) {
            }
        }
    }
    log::info("ED2K: {} servers from {}", list.size(), quarn::displayPath(path));
    session_->addServers(list, false);
}

void Network::updatePortMapping() {
    if (stopping_) return;
    const bool wanted = engine_.options()->getBool("ed2k-port-mapping");
    // Enabling creates a mapper with slot 0 for TCP and slot 1 for UDP, each only for a socket
    // that bound.
    if (wanted && !portMapper_) {
        portMapper_ = std::make_unique<net::PortMapper>(engine_, "tovrell ED2K");
        if (acceptor_) portMapper_->add(0, tcpPort_);
        if (udpSocket_) portMapper_->add(1, udpPort_);
    } else if (!wanted && portMapper_) {
        // The mapper lives until its forwardings are removed.
        std::shared_ptr<net::PortMapper> mapper = std::move(portMapper_);
        mapper->stop([mapper] {});
    }
}

bool Network::hasActiveSearch() const {
    return searches_->hasActiveSearch();
}

void Network::scheduleTick() {
    // The flag stays set while a wait is outstanding.
    tickPending_ = true;
    tickTimer_.expires_after(std::chrono::seconds(1));
    tickTimer_.async_wait([this](const boost::system::error_code& error) {
        // A cancelled wait may complete after the hub is gone: touch nothing.
        if (error) return;
        tickPending_ = false;
        // Shutdown ends the chain here even if the timer fired before its cancel.
        if (stopping_) return;
        tick(steadyNow());
        scheduleTick();
    });
}

void Network::tick(std::int64_t now) {
    // An exception skips the rest of this tick's calls, but the pruning below still runs.
    try {
        session_->tick(now);
        kad_->tick(now);
        uploadQueue_->tick(now);
        searches_->tick(now);
        // Iterating a copy keeps the loop valid if clients_ changes during a client's tick.
        auto copy = clients_;
        for (const auto& [key, client] : copy) client->tick(now);
    } catch (const std::exception& e) {
        log::warn("ED2K: {}", e.what());
    }
    // The copy is gone by now, so a use count of 1 means only the map holds the client; idle,
    // unreferenced ones are dropped.
    std::erase_if(clients_, [](const auto& entry) {
        const auto& client = entry.second;
        return client.use_count() == 1 && !client->hasConnection() && client->state == Client::State::None &&
               client->uploadState == Client::UploadState::None;
    });
    // Per-address counters with no slot held are removed.
    std::erase_if(incomingByAddress_, [](const auto& entry) { return entry.second.inUse() == 0; });
    if (unreportedDrops_ > 0) {
        log::debug("ED2K: dropped {} datagrams the socket could not send within a second ({} in all)",
                   unreportedDrops_, droppedDatagrams_);
        unreportedDrops_ = 0;
    }
    if (now - lastCreditSave_ > kCreditSaveInterval) {
        lastCreditSave_ = now;
        store_->saveCredits(uploadQueue_->credits());
    }
}

// A second call only runs `done`. Closing timers and sockets first makes the loops end on
// operation_aborted.
void Network::stop(std::function<void()> done) {
    if (stopping_) {
        done();
        return;
    }
    stopping_ = true;
    tickTimer_.cancel();
    boost::system::error_code ignored;
    if (acceptor_) acceptor_->close(ignored);
    acceptPause_.cancel();
    strangerPause_.cancel();
    if (udpSocket_) udpSocket_->close(ignored);
    session_->stop();
    // Closing a client may change clients_, so a copy is walked; connections are noted before
    // close so their flushing can be awaited.
    auto copy = clients_;
    std::vector<std::weak_ptr<Connection>> closing;
    for (const auto& [key, client] : copy) {
        if (client->connection) closing.push_back(client->connection);
        client->close("shutting down");
    }
    try {
        kad_->saveState();
    } catch (const std::exception& e) {
        // The credits and the rest of the shutdown matter more than the table.
        log::warn("ED2K: cannot save the Kad state: {}", e.what());
    }
    store_->saveCredits(uploadQueue_->credits());
    // Finishes at once when nothing is flushing; otherwise a coroutine polls until the flushes end
    // or time out.
    auto afterFlush = [this, closing = std::move(closing), done = std::move(done)]() mutable {
        if (!anyFlushing(closing)) {
            done();
            return;
        }
        asio::co_spawn(engine_.io(), waitForFlush(std::move(closing), std::move(done)), asio::detached);
    };
    // Without a mapper the flush step runs now; otherwise it runs from the mapper's stop callback,
    // which keeps the mapper alive.
    if (!portMapper_) {
        afterFlush();
        return;
    }
    std::shared_ptr<net::PortMapper> mapper = std::move(portMapper_);
    mapper->stop([mapper, afterFlush = std::move(afterFlush)]() mutable { afterFlush(); });
}

// Packets queued before the connections were closed (cancels, say) get their
// bounded time to go out before the event loop stops.
asio::awaitable<void> Network::waitForFlush(std::vector<std::weak_ptr<Connection>> closing,
                                            std::function<void()> done) {
    // Static, so it touches nothing of the hub. It polls every 10 ms for at most kFlushSeconds and
    // calls `done` either way.
    asio::steady_timer pause(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Connection::kFlushSeconds);
    while (anyFlushing(closing) && std::chrono::steady_clock::now() < deadline) {
        pause.expires_after(std::chrono::milliseconds(10));
        boost::system::error_code ignored;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    done();
}

// Counts and ports go out as strings; portMapping reads "off" without a mapper.
void Network::status(Json& object) const {
    session_->appendStatus(object);
    kad_->appendStatus(object);
    object["searchActive"] = searches_->hasActiveSearch();
    object["searchMoreResults"] = searches_->hasMoreResults();
    object["searchResultCount"] = std::to_string(searches_->resultCount());
    object["uploadingPeerCount"] = std::to_string(uploadQueue_->uploadingCount());
    object["waitingUploadPeerCount"] = std::to_string(uploadQueue_->waitingCount());
    object["peerCreditCount"] = std::to_string(uploadQueue_->creditCount());
    object["tcpPort"] = std::to_string(tcpPort_);
    object["udpPort"] = std::to_string(udpPort_);
    object["portMapping"] = portMapper_ ? portMapper_->status() : "off";
    object["userHash"] = toHex(userHash_);
    object["clientId"] = std::to_string(clientId());
}

void Network::registerTask(Download& task) {
    // One task per hash: a later registration under the same hash replaces the earlier pointer.
    tasks_[task.fileHash()] = &task;
    session_->markFilesChanged();
}

void Network::unregisterTask(Download& task) {
    auto it = tasks_.find(task.fileHash());
    // Erases only if the entry still names this task, so unregistering a replaced task leaves the
    // newer one.
    if (it != tasks_.end() && it->second == &task) {
        tasks_.erase(it);
        session_->markFilesChanged();
    }
    auto copy = clients_;
    // Walks a copy, since detaching a client may change clients_.
    for (const auto& [key, client] : copy) {
        if (client->task == &task) client->dropDownload();
        if (client->uploadTask == &task) {
            client->leaveUploadQueue();
            client->endUploadSlot();
            // The task is going away; a later request must not reach it.
            client->uploadTask = nullptr;
        }
    }
}

Download* Network::findTask(const std::string& fileHash) const {
    auto it = tasks_.find(fileHash);
    return it == tasks_.end() ? nullptr : it->second;
}

std::shared_ptr<Client> Network::obtainClient(std::uint32_t address, std::uint16_t port, std::uint32_t id) {
    // A low-ID peer is keyed by its ID. Example: address 0, ID 12345, port 4662 gives the key
    // (12345, 4662). The ID is recorded only on a newly made low-ID client.
    const ClientKey key{address != 0 ? address : id, port};
    auto& slot = clients_[key];
    if (!slot) {
        slot = std::make_shared<Client>(*this, address, port);
        if (address == 0) slot->clientId = id;
    }
    return slot;
}

std::shared_ptr<Client> Network::adoptClient(const std::shared_ptr<Client>& client) {
    // With a full 16-byte hash, any other record with that hash and the same address or ID wins,
    // the first in key order.
    if (client->userHash.size() == 16) {
        for (const auto& [key, other] : clients_)
            if (other != client && other->userHash == client->userHash && sameAddress(*other, *client))
                return other;
    }
    const ClientKey key{client->address != 0 ? client->address : client->clientId, client->port};
    auto it = clients_.find(key);
    // A free key, or one already holding this client, registers it.
    if (it == clients_.end() || it->second == client) {
        clients_[key] = client;
        return client;
    }
    auto other = it->second;
    // A record without a hash takes this client's hash and stands for the peer.
    if (other->userHash.empty()) {
        other->userHash = client->userHash;
        return other;
    }
    // An idle record, with no connection, task or upload, gives its key to the new client.
    if (!other->hasConnection() && !other->task && other->uploadState == Client::UploadState::None) {
        it->second = client;
        return client;
    }
    // A busy record keeps the key; the new client is returned without being registered.
    return client;
}

bool Network::canConnect() const {
    // Compares with the raw option; the clamp to 1 applies only to the session limits.
    return connectionCount_ < engine_.options()->getInt("ed2k-max-connections");
}

bool Network::makeRoomForDownload() {
    return askingSessions_.closeOldest();
}

std::size_t Network::reservedForDownloads(std::size_t budget) {
    // Example: budget 1 reserves 0, 2 to 9 reserve 1, 50 reserves 10.
    if (budget < 2) return 0;
    return std::max<std::size_t>(1, budget / 5);
}

void Network::setPublicAddress(std::uint32_t address) {
    // Neither this network, loopback, multicast, reserved nor broadcast space.
    if (!acceptableSource(address, 0)) return;
    if (publicAddress_ == address) return;
    // An address that comes back is not news; a flood of new ones is not either.
    if (announcedAddresses_.size() < kAnnouncedAddresses && announcedAddresses_.insert(address).second)
        log::info("ED2K: our public address is {}", formatIpv4(address));
    else
        log::debug("ED2K: our public address is {}", formatIpv4(address));
    publicAddress_ = address;
}

std::uint32_t Network::clientId() const {
    // A logged-in session's nonzero ID wins; then the public address; otherwise 0.
    if (session_->loggedIn() && session_->clientId() != 0) return session_->clientId();
    return publicAddress_.value_or(0);
}

Endpoint Network::currentServer() const {
    if (auto endpoint = session_->currentEndpoint()) return *endpoint;
    Endpoint none;
    none.host = "0.0.0.0";
    return none;
}

bool Network::acceptableSource(std::uint32_t address, std::uint32_t via) {
    const std::uint32_t first = address & 0xFF;
    if (first == 0 || first >= 224) return false;  // this network, multicast, reserved, broadcast
    if (first == 127) return isLoopback(via);
    return true;
}

}  // namespace quarn::ed2k
