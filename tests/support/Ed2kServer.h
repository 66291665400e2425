#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/Options.h"
#include "ed2k/Download.h"

namespace quarn::ed2k {
class Connection;
}

namespace quarn::test {

// The global options every eD2k test runs with: state under `stateDir`, any
// free ports, and no UPnP (which would send discovery multicast).
std::shared_ptr<Options> ed2kOptions(const std::string& stateDir);

// An eD2k server on 127.0.0.1 (or another local address), on the test's event loop, for the session
// tests: it assigns an ID at login, records offered files, answers source
// requests from a table the test fills, records callback requests, and can
// refuse or drop connections. No eD2k server program is packaged to run
// instead.
class Ed2kServer {
public:
    struct Settings {
        // The ID given at login; 0 gives the high ID of the peer's address.
        std::uint32_t clientId = 0;
        std::uint32_t tcpFlags = 0;
        // Close every connection as soon as it is accepted.
        bool refuse = false;
        std::string name = "test server";
        // When set, the search result messages sent for every search and
        // for every request for more results.
        std::string searchReply;
        std::string moreReply;
        // The address it listens on (dotted IPv4).
        std::string address = "127.0.0.1";
    };
    struct Source {
        std::uint32_t clientId;  // the address (first octet lowest) or a low ID
        std::uint16_t port;
    };

    Ed2kServer(boost::asio::io_context& loop, Settings settings);
    ~Ed2kServer();
    Ed2kServer(const Ed2kServer&) = delete;
    Ed2kServer& operator=(const Ed2kServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "address:port", as the "ed2k-server" option takes it.
    std::string endpoint() const;

    void setSources(const std::string& fileHash, std::vector<Source> sources) {
        sources_[fileHash] = std::move(sources);
    }
    // Sends one message to every logged-in client; `protocol` 0xD4 for a
    // packed one, whose payload is then a zlib stream.
    void sendToClients(std::uint8_t opcode, const std::string& payload, std::uint8_t protocol = 0xE3);
    // Closes every open session; the server keeps listening.
    void dropSessions();
    void setRefuse(bool refuse) { settings_.refuse = refuse; }

    int accepted() const { return accepted_; }
    int logins() const { return static_cast<int>(loginHashes_.size()); }
    const std::vector<std::string>& loginHashes() const { return loginHashes_; }
    std::uint16_t loginPort() const { return loginPort_; }
    // The file hashes of every offer, one list per offer message.
    const std::vector<std::vector<std::string>>& offers() const { return offers_; }
    const std::vector<std::string>& sourceRequests() const { return sourceRequests_; }
    const std::vector<std::uint32_t>& callbackRequests() const { return callbackRequests_; }
    // Search expressions as received; the test answers with sendToClients.
    const std::vector<std::string>& searches() const { return searches_; }
    int moreRequests() const { return moreRequests_; }

    // Payloads of the messages a server sends.
    static std::string idChange(std::uint32_t clientId, std::uint32_t tcpFlags);
    static std::string foundSources(const std::string& fileHash, const std::vector<Source>& sources);
    static std::string callbackRequested(std::uint32_t address, std::uint16_t port);
    static std::string serverList(const std::vector<Source>& servers);

private:
    boost::asio::awaitable<void> acceptLoop();
    boost::asio::awaitable<void> serve(std::shared_ptr<ed2k::Connection> connection);
    void handle(ed2k::Connection& connection, std::uint8_t opcode, const std::string& payload);

    boost::asio::io_context& loop_;
    // Coroutines may resume after the server is gone; they look here first.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    Settings settings_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::map<std::string, std::vector<Source>> sources_;
    std::vector<std::shared_ptr<ed2k::Connection>> sessions_;
    int accepted_ = 0;
    std::vector<std::string> loginHashes_;
    std::uint16_t loginPort_ = 0;
    std::vector<std::vector<std::string>> offers_;
    std::vector<std::string> sourceRequests_;
    std::vector<std::uint32_t> callbackRequests_;
    std::vector<std::string> searches_;
    int moreRequests_ = 0;
};

// A registered eD2k download whose answers the test sets; it records the
// sources it is offered.
class FakeDownload : public ed2k::Download {
public:
    FakeDownload(std::string hash, std::uint64_t size, std::string name)
        : hash_(std::move(hash)), size_(size), name_(std::move(name)) {}

    const std::string& fileHash() const override { return hash_; }
    std::uint64_t fileSize() const override { return size_; }
    const std::string& fileName() const override { return name_; }
    bool isDownloading() const override { return downloading; }
    bool canShare() const override { return shareable; }
    void addSource(const ed2k::Endpoint& endpoint, std::uint32_t clientId, const ed2k::Endpoint& server,
                   int origin) override {
        sources.push_back({endpoint, clientId, server, origin});
    }
    // Peers are never asked to fetch for this download.
    std::size_t partCount() const override { return 0; }
    std::size_t peerCount() const override { return 0; }
    std::vector<bool> partStatus() const override { return {}; }
    bool needsHashSet() const override { return false; }
    bool acceptHashSet(const std::vector<std::string>&) override { return false; }
    bool wantsPartsOf(const std::vector<bool>&) const override { return false; }
    std::vector<Block> pickBlocks(const ed2k::Client&, const std::vector<bool>&, std::size_t) override {
        return {};
    }
    bool isReservedBy(const ed2k::Client&, std::int64_t, std::int64_t) const override { return false; }
    void receiveData(const ed2k::Client&, std::int64_t, std::string_view) override {}
    void releaseBlock(const ed2k::Client&, const Block&) override {}
    void releaseBlocks(const ed2k::Client&) override {}
    void schedulePeers() override {}

    struct Offered {
        ed2k::Endpoint endpoint;
        std::uint32_t clientId;
        ed2k::Endpoint server;
        int origin;
    };
    bool downloading = true;
    bool shareable = false;
    std::vector<Offered> sources;

private:
    std::string hash_;
    std::uint64_t size_;
    std::string name_;
};

// A 16-byte hash whose bytes are all `fill`.
std::string testHash(char fill);

}  // namespace quarn::test
