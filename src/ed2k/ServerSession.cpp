/*
 * Keeps the list of eD2k servers and holds at most one logged-in connection to one of them. tick()
 * starts connect attempts in turn, but only while there are downloads or an active search. Each
 * attempt is a login() coroutine keyed by "host:port" in pending_. The first attempt to connect
 * becomes connection_ and closes the others. It then reads packets into handlePacket() until the
 * link drops. An ID change (0x40) marks the login, after which tick() offers files and asks for
 * sources. Failed attempts back off per server in serverFailed(). Server lists arrive as learned
 * entries, which addServers() and dropOldestLearned() cap. index_ and learned_ hold iterators into
 * the std::list servers_, so they stay valid across inserts.
 */
#include "ed2k/ServerSession.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>

#include "core/Engine.h"
#include "core/Log.h"
#include "core/Text.h"
#include "ed2k/Client.h"
#include "ed2k/Connection.h"
#include "ed2k/Download.h"
#include "ed2k/Network.h"
#include "ed2k/ProtocolError.h"
#include "ed2k/SearchManager.h"
#include "ed2k/Wire.h"

namespace quarn::ed2k {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// While logged in, files are offered again once more than this has passed since the last offer,
// even if nothing changed.
constexpr std::int64_t kOfferInterval = 600 * kSecond;
// One download asks the server for sources at most once per this interval.
constexpr std::int64_t kSourceInterval = 1200 * kSecond;
// At most this many shareable files go into one offer; the rest are left out.
constexpr std::size_t kMaxOffered = 200;
// At most this many source requests go out per tick, so many downloads spread over several ticks.
constexpr int kSourceRequestsPerTick = 2;
// At most this many connect attempts run at once; tick() adds one per call.
constexpr std::size_t kMaxPending = 3;
// Server text in the log: this many bytes of one line, and this many
// different texts per connection at info level; the rest at debug level.
constexpr std::size_t kLogLineBytes = 200;
constexpr std::size_t kShownMessages = 16;

// Server text as one line of the log: control characters become spaces and
// a cut falls between UTF-8 characters.
std::string oneLine(std::string_view text) {
    std::string line;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes below 0x20 and DEL become spaces; bytes from 0x80 up pass unchanged, so UTF-8 text
        // survives.
        line += byte < 0x20 || byte == 0x7F ? ' ' : c;
    }
    if (line.size() <= kLogLineBytes) return line;
    std::size_t cut = kLogLineBytes;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line.resize(cut);
    return line + "...";
}

// Resolves (unless the host is an address literal) and connects; `resolver`
// is shared so that the time limit can cancel it.
asio::awaitable<void> connectTo(tcp::socket& socket, std::shared_ptr<tcp::resolver> resolver,
                                std::string host, std::uint16_t port) {
    boost::system::error_code error;
    auto literal = asio::ip::make_address(host, error);
    // An address literal skips the resolver; a host name is resolved for IPv4 only, and
    // async_connect tries each result in turn.
    if (!error) {
        co_await socket.async_connect(tcp::endpoint(literal, port), asio::use_awaitable);
        co_return;
    }
    auto results =
        co_await resolver->async_resolve(tcp::v4(), host, std::to_string(port), asio::use_awaitable);
    co_await asio::async_connect(socket, results, asio::use_awaitable);
}

}  // namespace

ServerSession::ServerSession(Network& network) : network_(network) {}

ServerSession::~ServerSession() = default;

std::string ServerSession::keyOf(const Endpoint& endpoint) {
    return endpoint.host + ":" + std::to_string(endpoint.port);
}

// The pointer comes from the stored list iterator and stays valid until dropOldestLearned erases
// that entry.
ServerSession::ServerEntry* ServerSession::find(const std::string& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &*it->second;
}

const ServerSession::ServerEntry* ServerSession::find(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &*it->second;
}

// Does not touch learned_; the stale iterator is skipped when it reaches the front. The per-server
// count is erased at zero, so learnedBy_ lists only servers with named entries.
void ServerSession::forgetLearned(const ServerEntry& entry) {
    --learnedCount_;
    auto by = learnedBy_.find(entry.learnedFrom);
    if (by != learnedBy_.end() && --by->second == 0) learnedBy_.erase(by);
}

// Each step either drops an entry from the front of `learned_` or passes one
// of the at most few entries in use: a flood of lists costs constant time per
// name, whatever the size of the list.
bool ServerSession::dropOldestLearned() {
    for (auto it = learned_.begin(); it != learned_.end();) {
        const auto entry = *it;
        // The entry was named by the user since; it was already counted out, so only the iterator
        // goes.
        if (!entry->learned) {
            it = learned_.erase(it);
            continue;
        }
        const std::string key = keyOf(entry->info.endpoint);
        // Servers in use are never dropped: the connected one, one with a pending connect, or one
        // in its handshake.
        if ((key == currentKey_ && connection_) || pending_.count(key) || handshaking_.count(key)) {
            ++it;
            continue;
        }
        learned_.erase(it);
        forgetLearned(*entry);
        index_.erase(key);
        // next_ must move off the entry before it is erased, or the next tick() would start from a
        // dangling iterator.
        if (next_ == entry) ++next_;
        servers_.erase(entry);
        return true;
    }
    return false;
}

void ServerSession::addServers(const std::vector<ServerInfo>& list, bool preferred,
                               const std::string& learnedFrom) {
    const bool learned = !learnedFrom.empty();
    for (const auto& info : list) {
        // Entries without a host or with port 0 are skipped.
        if (info.endpoint.host.empty() || info.endpoint.port == 0) continue;
        const std::string key = keyOf(info.endpoint);
        if (auto* entry = find(key)) {
            // A duplicate only merges: preferred sticks once set, and info is replaced only by a
            // named entry, so an unnamed list entry keeps a name already known.
            entry->preferred = entry->preferred || preferred;
            if (!info.name.empty()) entry->info = info;
            // Named by the user as well: no longer one of the capped entries.
            if (entry->learned && !learned) {
                entry->learned = false;
                forgetLearned(*entry);
            }
            continue;
        }
        if (learned) {
            // Returns rather than continues: once the sending server has named kLearnedShare
            // entries, the rest of its list is dropped.
            if (learnedBy_[learnedFrom] >= kLearnedShare) return;
            // At the cap, room comes from the oldest learned entry not in use; if every one is in
            // use, the rest of the list is dropped.
            if (learnedCount_ >= kMaxLearned && !dropOldestLearned()) return;
        }
        ServerEntry entry;
        entry.info = info;
        entry.preferred = preferred;
        entry.learned = learned;
        entry.learnedFrom = learnedFrom;
        auto at = servers_.end();
        // Preferred entries go before the first non-preferred one, so they keep their arrival
        // order at the front. For example, [P1, N1] plus P2 gives [P1, P2, N1]; others are
        // appended.
        if (preferred)
            at = std::find_if(servers_.begin(), servers_.end(),
                              [](const ServerEntry& e) { return !e.preferred; });
        auto added = servers_.insert(at, std::move(entry));
        index_[key] = added;
        if (learned) {
            learned_.push_back(added);
            ++learnedCount_;
            ++learnedBy_[learnedFrom];
        }
    }
}

void ServerSession::tick(std::int64_t now) {
    if (loggedIn_) {
        // Offers when a file change was flagged or the last offer is older than kOfferInterval,
        // then sends due source requests.
        if (filesChanged_ || now - lastOffer_ > kOfferInterval) offerFiles(now);
        requestSources(now);
        return;
    }
    // connection_ is set before login completes, so a connected but not yet logged-in session also
    // starts no new attempt.
    if (stopping_ || connection_ || pending_.size() >= kMaxPending || servers_.empty()) return;
    if (network_.tasks().empty() && !network_.hasActiveSearch()) return;
    auto at = next_;
    // Round robin from next_, wrapping at end(), for at most one full pass. For example, with
    // servers A, B, C and next_ at B, B not due and C due: C is tried and next_ becomes end(), so
    // the next search starts at A.
    for (std::size_t i = 0, n = servers_.size(); i < n; ++i, ++at) {
        if (at == servers_.end()) at = servers_.begin();
        const std::string key = keyOf(at->info.endpoint);
        if (at->retryAt > now || pending_.count(key)) continue;
        next_ = std::next(at);
        // The socket is registered before the spawn, because login() looks it up by key and quits
        // if it is gone.
        pending_[key] = std::make_shared<tcp::socket>(network_.engine().io());
        asio::co_spawn(network_.engine().io(), login(key), asio::detached);
        return;
    }
}

void ServerSession::stop() {
    // Set first so that coroutines woken by the closes below neither take the connection nor
    // record a failure.
    stopping_ = true;
    // pending_ is emptied before closing, so the failing attempts find no entry to erase and
    // report nothing.
    auto pending = std::move(pending_);
    pending_.clear();
    boost::system::error_code ignored;
    for (auto& [key, socket] : pending) socket->close(ignored);
    for (auto& [key, connection] : handshaking_)
        if (auto held = connection.lock()) held->close();
    if (connection_) connection_->close();
}

void ServerSession::send(std::uint8_t opcode, const std::string& payload) {
    // Dropped silently without a connection. Sending does not wait for the login; login() itself
    // sends opcode 0x01 this way.
    if (connection_) connection_->send(0xE3, opcode, payload);
}

bool ServerSession::requestCallback(std::uint32_t lowId, const Endpoint& peerServer) {
    // Only a logged-in session with a high ID (at least 0x1000000) asks the server to relay a
    // callback.
    if (!loggedIn_ || clientId_ < 0x1000000) return false;
    // A known peer server (non-empty host, non-zero port) must be the one we are logged in to,
    // compared as host string and port; otherwise no request is sent.
    if (!peerServer.host.empty() && peerServer.port != 0) {
        const auto* entry = find(currentKey_);
        if (!entry || entry->info.endpoint.host != peerServer.host ||
            entry->info.endpoint.port != peerServer.port)
            return false;
    }
    send(0x1C, callbackRequestPayload(lowId));
    return true;
}

bool ServerSession::sendSearch(const SearchQuery& query) {
    if (!loggedIn_) return false;
    // Bit 0x100 of the TCP flags from the last ID change selects the form encodeSearchExpression
    // produces.
    send(0x16, encodeSearchExpression(query, (tcpFlags_ & 0x100) != 0));
    return true;
}

bool ServerSession::requestMoreResults() {
    if (loggedIn_) send(0x21, {});
    return loggedIn_;
}

std::optional<Endpoint> ServerSession::currentEndpoint() const {
    if (!loggedIn_) return std::nullopt;
    if (const auto* entry = find(currentKey_)) return entry->info.endpoint;
    return std::nullopt;
}

void ServerSession::appendStatus(Json& object) const {
    object["serverCount"] = std::to_string(servers_.size());
    object["connectedServerCount"] = loggedIn_ ? "1" : "0";
    if (!loggedIn_) return;
    object["server"] = currentKey_;
    std::string name = serverName_;
    // The name from the server's ident wins; the stored entry name is the fallback.
    if (name.empty())
        if (const auto* entry = find(currentKey_)) name = entry->info.name;
    object["serverName"] = name;
    object["lowId"] = clientId_ < 0x1000000;
    object["serverUsers"] = std::to_string(users_);
    object["serverFiles"] = std::to_string(files_);
}

asio::awaitable<void> ServerSession::login(std::string key) {
    auto pendingIt = pending_.find(key);
    const auto* entry = find(key);
    // The attempt was cancelled before it ran, by stop() or by another attempt that connected
    // first, or its entry is gone.
    if (pendingIt == pending_.end() || !entry) co_return;
    auto socket = pendingIt->second;
    // Copied because the coroutine suspends; after each wait the entry is looked up again by key.
    const ServerInfo info = entry->info;
    const bool obfuscate = info.tcpObfuscationPort != 0 && !entry->plainOnly;
    const std::uint16_t port = obfuscate ? info.tcpObfuscationPort : info.endpoint.port;
    std::shared_ptr<Connection> connection;
    try {
        auto resolver = std::make_shared<tcp::resolver>(network_.engine().io());
        auto timedOut = std::make_shared<bool>(false);
        asio::steady_timer limit(network_.engine().io(), std::chrono::seconds(15));
        // After 15 s, the resolver is cancelled and the socket closed, which fails the connect.
        // timedOut then turns that error into "timed out". A cancelled timer arrives with an error
        // and does nothing.
        limit.async_wait([socket, resolver, timedOut](const boost::system::error_code& error) {
            if (error) return;
            *timedOut = true;
            resolver->cancel();
            boost::system::error_code ignored;
            socket->close(ignored);
        });
        try {
            co_await connectTo(*socket, resolver, info.endpoint.host, port);
        } catch (const std::exception&) {
            if (*timedOut) throw std::runtime_error("timed out");
            throw;
        }
        limit.cancel();
        // From here the socket lives in the Connection. The moved-from socket left in pending_ no
        // longer reaches it, so handshaking_ keeps the Connection for stop() during the handshake.
        connection = std::make_shared<Connection>(std::move(*socket));
        // A short limit until the server assigns an ID; onIdChange raises it to 7200.
        connection->setTimeout(40);
        if (obfuscate) {
            handshaking_[key] = connection;
            try {
                co_await connection->serverHandshake();
            } catch (...) {
                handshaking_.erase(key);
                // The next attempt uses the plain port; this failure still counts through
                // serverFailed.
                if (auto* failed = find(key)) failed->plainOnly = true;
                throw;
            }
            handshaking_.erase(key);
        }
    } catch (const std::exception& e) {
        if (connection) connection->close();
        // Only an attempt that still owned its pending_ entry reports. One emptied by stop() or by
        // a winning login stays silent.
        const bool wasPending = pending_.erase(key) > 0;
        if (wasPending && !stopping_) serverFailed(key, e.what());
        co_return;
    }

    pending_.erase(key);
    // A late attempt that connects after another took the connection, or during stop, is closed,
    // keeping a single connection_.
    if (stopping_ || connection_) {
        connection->close();
        co_return;
    }
    connection_ = connection;
    currentKey_ = key;
    if (auto* reached = find(key)) reached->noticedReason.clear();
    // The server's own address in wire form; addresses the server names are checked against it.
    serverAddress_ = wireAddress(connection->remote().address());
    serverName_.clear();
    serverMessage_.clear();
    shownMessages_.clear();
    // The remaining attempts are closed; their coroutines find no pending entry and count no
    // failure.
    auto others = std::move(pending_);
    pending_.clear();
    boost::system::error_code ignored;
    for (auto& [otherKey, otherSocket] : others) otherSocket->close(ignored);
    // loggedIn_ stays false until the server answers with an ID change.
    send(0x01, loginPayload(network_.userHash(), 0, network_.tcpPort(), "tovrell"));
    log::debug("ED2K: logging in to server {}", key);

    std::string reason = "connection closed";
    try {
        // A ProtocolError from handlePacket, such as a bad ID change, ends the loop, and its
        // message becomes the reason.
        while (connection->isOpen()) {
            Packet packet = co_await connection->readPacket();
            handlePacket(packet.opcode, packet.payload);
        }
    } catch (const std::exception& e) {
        reason = e.what();
    }
    connection->close();
    bool hadLogin = false;
    // State is cleared only if this coroutine's connection is still the current one.
    if (connection_ == connection) {
        hadLogin = loggedIn_;
        connection_.reset();
        loggedIn_ = false;
    }
    if (stopping_) co_return;
    // A connection that had logged in waits a flat 30 s, with no failure counted; one that never
    // logged in backs off as a failure.
    if (hadLogin) {
        log::notice("ED2K: disconnected from server {} ({})", key, reason);
        if (auto* dropped = find(key)) dropped->retryAt = steadyNow() + 30 * kSecond;
    } else {
        serverFailed(key, reason);
    }
}

void ServerSession::serverFailed(const std::string& key, const std::string& reason) {
    auto* entry = find(key);
    if (!entry) return;
    entry->failures += 1;
    // For example, one failure gives 30 << 1 = 60 s and three give 240 s. Six give 1920 s, capped
    // to 1800 s, and the shift stops at 6. Failures reset only when a login succeeds.
    const std::int64_t backoff = std::min<std::int64_t>(30LL << std::min(entry->failures, 6), 1800);
    entry->retryAt = steadyNow() + backoff * kSecond;
    // Otherwise a download waits in silence: say once what went wrong and
    // when the next attempt comes; the same failure again only at info.
    if (entry->noticedReason != reason) {
        entry->noticedReason = reason;
        log::notice("eD2k server {}: {}; retry in {}", key, reason, formatDuration(backoff));
    } else {
        log::info("ED2K: server {} ({}): {}", key, entry->info.name, reason);
    }
}

void ServerSession::handlePacket(std::uint8_t opcode, const std::string& payload) {
    switch (opcode) {
        case 0x05:
            log::info("ED2K: the server rejected a request");
            break;
        case 0x32:
            // A server whose names already fill its share is not heard: a
            // flood of lists then costs no more than reading it.
            if (auto by = learnedBy_.find(currentKey_); by != learnedBy_.end() && by->second >= kLearnedShare)
                break;
            // Entries in the list are learned ones, counted against the current server's share.
            if (auto list = parseServerList(payload)) {
                std::vector<ServerInfo> servers;
                for (const auto& endpoint : *list) {
                    // A server must not point this program at local or
                    // unroutable addresses.
                    if (!Network::acceptableSource(parseIpv4(endpoint.host), serverAddress_)) continue;
                    ServerInfo info;
                    info.endpoint = endpoint;
                    servers.push_back(std::move(info));
                }
                addServers(servers, false, currentKey_);
            }
            break;
        case 0x33: {
            SearchReply reply;
            if (parseSearchReply(payload, "server", reply)) network_.searches().onServerResults(reply);
            break;
        }
        case 0x34:
            if (auto status = parseServerStatus(payload)) {
                users_ = status->first;
                files_ = status->second;
            }
            break;
        case 0x35:
            if (auto request = parseCallbackRequested(payload)) onCallbackRequested(request->endpoint);
            break;
        case 0x38:
            if (auto text = parseServerMessage(payload)) {
                serverMessage_ = *text;
                const std::string line = oneLine(serverMessage_);
                // A server repeating itself, or talking without end, does not fill the log.
                if (shownMessages_.size() < kShownMessages && shownMessages_.insert(line).second)
                    log::info("ED2K: server message: {}", line);
                else
                    log::debug("ED2K: server message: {}", line);
            }
            break;
        case 0x40: {
            auto change = parseIdChange(payload);
            // Throwing ends the read loop in login() and closes this connection.
            if (!change) throw ProtocolError("Bad ID change");
            // A high ID is our address as the server sees it; the rules for
            // addresses others name hold for it too.
            if (change->clientId > 0xFFFFFF && !Network::acceptableSource(change->clientId, serverAddress_))
                throw ProtocolError("Bad ID change");
            onIdChange(change->clientId, change->tcpFlags);
            break;
        }
        case 0x41:
            if (auto ident = parseServerIdent(payload)) {
                serverName_ = ident->name;
                // The ident updates both the live name and the stored entry, so the list shows it
                // after disconnecting.
                if (auto* entry = find(currentKey_)) {
                    entry->info.name = ident->name;
                    entry->info.description = ident->description;
                }
            }
            break;
        case 0x42:
            foundSources(payload, false);
            break;
        case 0x44:
            foundSources(payload, true);
            break;
        default:
            break;
    }
}

void ServerSession::onCallbackRequested(const Endpoint& endpoint) {
    std::uint32_t address = 0;
    try {
        // A host that is not a dotted IPv4 address ends the request here.
        address = parseIpv4(endpoint.host);
    } catch (const ProtocolError&) {
        return;
    }
    if (!Network::acceptableSource(address, serverAddress_)) return;
    // Client ID 0 here marks a peer reached by its address; it is then asked to connect to us.
    auto client = network_.obtainClient(address, endpoint.port, 0);
    client->updateSource(endpoint, 0, Endpoint{});
    client->connectForCallback();
}

void ServerSession::foundSources(const std::string& payload, bool obfuscationForm) {
    // The payload must be longer than the 16-byte file hash that opens it; the hash selects the
    // download, and unknown files are ignored.
    if (payload.size() <= 15) return;
    auto* task = network_.findTask(payload.substr(0, 16));
    if (!task) return;
    auto sources = parseFoundSources(payload, task->fileHash(), obfuscationForm);
    if (!sources) return;
    Endpoint server;
    if (auto endpoint = currentEndpoint()) server = *endpoint;
    std::size_t offered = 0;
    for (const auto& source : *sources) {
        // Low-ID sources carry no address to check; high-ID ones must pass the same address rules
        // as all server-named addresses.
        if (!source.lowId && !Network::acceptableSource(source.clientId, serverAddress_)) continue;
        task->addSource(source.endpoint, source.clientId, server, 1);
        ++offered;
    }
    log::debug("ED2K: server sent {} sources for {}", offered, task->fileName());
}

void ServerSession::onIdChange(std::uint32_t clientId, std::uint32_t tcpFlags) {
    // The server may send the ID change more than once; later ones only update the ID, the flags
    // and the timeout.
    const bool first = !loggedIn_;
    loggedIn_ = true;
    clientId_ = clientId;
    tcpFlags_ = tcpFlags;
    if (connection_) connection_->setTimeout(7200);
    if (auto* entry = find(currentKey_)) entry->failures = 0;
    // A high ID is taken as our public address.
    if (clientId > 0xFFFFFF) network_.setPublicAddress(clientId);
    if (!first) return;
    log::notice("ED2K: connected to server {} with {} ID", currentKey_,
                clientId < 0x1000000 ? "a low" : "a high");
    // Cleared so that every download asks the new server at once, rather than waiting out times
    // recorded on an earlier server.
    sourceRequests_.clear();
    offerFiles(steadyNow());
}

void ServerSession::offerFiles(std::int64_t now) {
    filesChanged_ = false;
    lastOffer_ = now;
    std::vector<OfferedFile> files;
    for (const auto& [hash, task] : network_.tasks()) {
        // Tasks are taken in the order of network_.tasks(); past kMaxOffered the rest are not
        // offered.
        if (files.size() >= kMaxOffered) break;
        if (!task->canShare()) continue;
        OfferedFile file;
        file.hash = hash;
        file.name = task->fileName();
        file.size = task->fileSize();
        // A task that is no longer downloading is offered as complete.
        file.complete = !task->isDownloading();
        files.push_back(std::move(file));
    }
    send(0x15, offerFilesPayload(files, tcpFlags_, network_.clientId(), network_.tcpPort()));
}

void ServerSession::requestSources(std::int64_t now) {
    int sent = 0;
    // Always scanned from the start, so due files are served in order. For example, with five
    // downloads all due, tick one sends files 1 and 2; tick two skips them as recent and sends 3
    // and 4.
    for (const auto& [hash, task] : network_.tasks()) {
        if (sent >= kSourceRequestsPerTick) break;
        if (!task->isDownloading()) continue;
        auto it = sourceRequests_.find(hash);
        if (it != sourceRequests_.end() && now - it->second < kSourceInterval) continue;
        sourceRequests_[hash] = now;
        send(0x19, getSourcesPayload(hash, static_cast<std::int64_t>(task->fileSize())));
        ++sent;
    }
}

}  // namespace quarn::ed2k
