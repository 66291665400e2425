#pragma once

// The peers one eD2k download fetches from: which sources join, how many are
// contacted at a time, which are let go, and which blocks each sending peer
// asks for next. Owned by its download; event-loop thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ed2k/Download.h"
#include "ed2k/Link.h"

namespace quarn::ed2k {

class Client;
class Network;
class PartMap;

enum class SourceOrigin : std::int32_t { Link = 0, Server = 1, Kad = 2, SourceExchange = 3 };

class Sources {
public:
    // A peer as the Network keys its clients: (address or low ID, TCP port).
    using PeerKey = std::pair<std::uint32_t, std::uint16_t>;
    static constexpr std::size_t kMaxPeers = 1000;
    static constexpr std::size_t kMaxBusy = 12;
    static constexpr std::int32_t kMaxFailures = 6;

    // `logPrefix` starts every log line about this download (its GID).
    Sources(Network& network, Download& download, PartMap& parts, std::string logPrefix);
    ~Sources();
    Sources(const Sources&) = delete;
    Sources& operator=(const Sources&) = delete;

    void addSource(const Endpoint& source, std::uint32_t clientId, const Endpoint& server,
                   SourceOrigin origin);
    // One connect pass per turn of the event loop, however often asked.
    void schedulePeers();
    void connectPeers(std::int64_t now);
    // The peer upkeep of the download's one-second tick.
    void upkeep(std::int64_t now);
    // Lets every peer go; a new run offers its sources again.
    void dropAll();

    std::vector<Download::Block> pickBlocks(const Client& client, const std::vector<bool>& peerParts,
                                            std::size_t maxBlocks, bool preview, std::int64_t now);
    bool isReservedBy(const Client& client, std::int64_t begin, std::int64_t end) const;
    void releaseBlock(const Client& client, const Download::Block& block);
    void releaseBlocks(const Client& client);

    // Who wrote into which part, so that a part that fails its check can be
    // laid at its author's door: a peer that alone wrote two failed parts is
    // let go and not taken back in this run, or, as the only source, paused
    // before each next try.
    void noteWritten(const Client& from, std::int64_t begin, std::int64_t end);
    void partVerified(std::size_t part);
    void partFailed(std::size_t part);
    static constexpr std::int32_t kMaxCorruptParts = 2;
    // Seconds of the pause after the second corrupt part of an only source;
    // each further one doubles it up to the most.
    static constexpr std::int64_t kCorruptPauseFirst = 30;
    static constexpr std::int64_t kCorruptPauseMax = 300;
    const std::vector<std::shared_ptr<Client>>& peers() const { return peers_; }
    bool connectPending() const { return connectPending_; }

private:
    void pause(Client& peer, std::int32_t corrupt);
    // Peers waiting only because nothing was left to ask for, optionally
    // only those that have `part`, are contacted again at once.
    void wakeWaiting(std::optional<std::size_t> part);

    Network& network_;
    Download& download_;
    PartMap& parts_;
    std::string logPrefix_;
    std::vector<std::shared_ptr<Client>> peers_;
    std::map<std::size_t, std::set<PeerKey>> writers_;
    std::map<PeerKey, std::int32_t> corruptParts_;
    std::set<PeerKey> banned_;
    // Only sources that sent corrupt parts and wait before their next try.
    std::set<PeerKey> paused_;
    bool connectPending_ = false;
    // The posted connect pass checks this so it never runs after its owner.
    std::shared_ptr<Sources*> self_;
};

}  // namespace quarn::ed2k
