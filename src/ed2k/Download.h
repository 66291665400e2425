#pragma once

#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ed2k/Link.h"

namespace quarn {
struct RateLimiter;
}

namespace quarn::ed2k {

class Client;

// What the Network, its server session and the peers ask of one eD2k
// download while it is registered with the Network; the eD2k download task
// provides it.
class Download {
public:
    using Block = std::pair<std::int64_t, std::int64_t>;

    virtual ~Download() = default;

    // The 16-byte MD4 file hash, the size and the name of the file link.
    virtual const std::string& fileHash() const = 0;
    virtual std::uint64_t fileSize() const = 0;
    virtual const std::string& fileName() const = 0;
    // Still fetching data (offered files are marked as incomplete).
    virtual bool isDownloading() const = 0;
    // Has a verified part that may be offered to others.
    virtual bool canShare() const = 0;
    // `origin`: 0 the link, 1 a server, 2 Kad, 3 source exchange.
    virtual void addSource(const Endpoint& endpoint, std::uint32_t clientId, const Endpoint& server,
                           int origin) = 0;

    // The download side of a peer client asks these while it fetches.
    virtual std::size_t partCount() const = 0;
    virtual std::size_t peerCount() const = 0;
    // One flag per verified part, offered to peers with our file requests.
    virtual std::vector<bool> partStatus() const = 0;
    virtual bool needsHashSet() const = 0;
    // False when the part hashes do not make up the file hash.
    virtual bool acceptHashSet(const std::vector<std::string>& partHashes) = 0;
    // `peerParts` empty: the peer has every part.
    virtual bool wantsPartsOf(const std::vector<bool>& peerParts) const = 0;
    virtual std::vector<Block> pickBlocks(const Client& client, const std::vector<bool>& peerParts,
                                          std::size_t maxBlocks) = 0;
    virtual bool isReservedBy(const Client& client, std::int64_t begin, std::int64_t end) const = 0;
    // Bytes `from` sent inside a block it was asked for.
    virtual void receiveData(const Client& from, std::int64_t offset, std::string_view data) = 0;
    // More received data waits for the disk than the download holds: its
    // peers stop reading until `writeRoom` is cancelled (it never expires).
    virtual bool writesBacklogged() const { return false; }
    virtual std::shared_ptr<boost::asio::steady_timer> writeRoom() { return nullptr; }
    // The download's own rate cap, beside the network-wide one; null for none.
    virtual RateLimiter* downloadLimiter() { return nullptr; }
    virtual void releaseBlock(const Client& client, const Block& block) = 0;
    virtual void releaseBlocks(const Client& client) = 0;
    // A peer changed to a state with a time for its next attempt.
    virtual void schedulePeers() = 0;
};

}  // namespace quarn::ed2k
