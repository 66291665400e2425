#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/Json.h"
#include "ed2k/Link.h"
#include "ed2k/SearchQuery.h"
#include "ed2k/ServerMessages.h"
#include "ed2k/ServerMet.h"

namespace quarn::ed2k {

class Connection;
class Network;

// The server side of the Network: the known servers, at most one logged-in
// connection, the offered files, source requests for the downloads and the
// messages of the server. Event-loop thread only; times are steady-clock ns.
class ServerSession {
public:
    struct ServerEntry {
        ServerInfo info;
        bool preferred = false;
        bool plainOnly = false;   // the obfuscated login failed once
        bool learned = false;     // named by a server, not by the user
        std::string learnedFrom;  // the key of the server that named it
        std::int32_t failures = 0;
        std::int64_t retryAt = 0;
        std::string noticedReason;  // of the last failure logged as a notice
    };

    explicit ServerSession(Network& network);
    ~ServerSession();

    // `learnedFrom`: the key of the server that sent the list; empty for
    // servers the user named. Learned entries are capped at `kMaxLearned`,
    // the oldest one not in use leaving first, and one server names at most
    // `kLearnedShare` of them.
    void addServers(const std::vector<ServerInfo>& list, bool preferred, const std::string& learnedFrom = {});
    void tick(std::int64_t now);
    void stop();
    void send(std::uint8_t opcode, const std::string& payload);
    bool requestCallback(std::uint32_t lowId, const Endpoint& peerServer);
    // Both send only while logged in and say whether they did.
    bool sendSearch(const SearchQuery& query);
    bool requestMoreResults();
    std::optional<Endpoint> currentEndpoint() const;
    void appendStatus(Json& object) const;
    void markFilesChanged() { filesChanged_ = true; }

    bool loggedIn() const { return loggedIn_; }
    std::uint32_t clientId() const { return clientId_; }
    std::uint32_t tcpFlags() const { return tcpFlags_; }
    // In the order of trial.
    const std::list<ServerEntry>& servers() const { return servers_; }
    std::size_t pendingCount() const { return pending_.size(); }
    const std::string& serverMessage() const { return serverMessage_; }

    // "host:port", the name of a server in the list and in log lines.
    static std::string keyOf(const Endpoint& endpoint);

    static constexpr std::size_t kMaxLearned = 300;
    static constexpr std::size_t kLearnedShare = kMaxLearned / 2;

private:
    using Entries = std::list<ServerEntry>;

    ServerEntry* find(const std::string& key);
    const ServerEntry* find(const std::string& key) const;
    // Makes room for one more learned server; false when every learned one is in use.
    bool dropOldestLearned();
    void forgetLearned(const ServerEntry& entry);
    boost::asio::awaitable<void> login(std::string key);
    void serverFailed(const std::string& key, const std::string& reason);
    void handlePacket(std::uint8_t opcode, const std::string& payload);
    void onIdChange(std::uint32_t clientId, std::uint32_t tcpFlags);
    void offerFiles(std::int64_t now);
    void requestSources(std::int64_t now);
    void foundSources(const std::string& payload, bool obfuscationForm);
    void onCallbackRequested(const Endpoint& endpoint);

    Network& network_;
    Entries servers_;
    // Key to entry, so that adding a list does not scan the list per entry.
    std::unordered_map<std::string, Entries::iterator> index_;
    // Learned entries, oldest first; an entry the user named since is
    // passed over when it comes to the front.
    std::list<Entries::iterator> learned_;
    std::size_t learnedCount_ = 0;
    // Server key to the number of learned entries that server named.
    std::map<std::string, std::size_t> learnedBy_;
    std::map<std::string, std::shared_ptr<boost::asio::ip::tcp::socket>> pending_;
    // Connected sockets still in their obfuscation handshake, for `stop`.
    std::map<std::string, std::weak_ptr<Connection>> handshaking_;
    std::shared_ptr<Connection> connection_;
    std::string currentKey_;
    std::uint32_t serverAddress_ = 0;  // of the current connection, eD2k form
    bool loggedIn_ = false;
    bool stopping_ = false;
    std::uint32_t clientId_ = 0;
    std::uint32_t tcpFlags_ = 0;
    std::string serverName_;
    std::string serverMessage_;
    // Server texts of this connection already logged at info level.
    std::set<std::string> shownMessages_;
    std::uint32_t users_ = 0;
    std::uint32_t files_ = 0;
    std::map<std::string, std::int64_t> sourceRequests_;
    std::int64_t lastOffer_ = 0;
    bool filesChanged_ = true;
    // Where the next search for a server to try starts; end() for the front.
    Entries::iterator next_ = servers_.end();
};

}  // namespace quarn::ed2k
