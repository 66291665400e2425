#pragma once

#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "ed2k/Download.h"
#include "ed2k/PartMap.h"
#include "ed2k/Sources.h"

namespace quarn::test {

// An eD2k download for peer tests: its sources and part map are the real
// ones, the received bytes land in memory and each written part is checked
// against the hash set. With `tickEverySecond` it runs the peer upkeep once a
// second on the network's event loop.
class SinkDownload : public ed2k::Download {
public:
    SinkDownload(ed2k::Network& network, std::string hash, std::uint64_t size, std::string name,
                 bool tickEverySecond = false);
    ~SinkDownload() override;

    const std::string& fileHash() const override { return hash_; }
    std::uint64_t fileSize() const override { return parts.size; }
    const std::string& fileName() const override { return name_; }
    bool isDownloading() const override { return downloading; }
    bool canShare() const override { return false; }
    void addSource(const ed2k::Endpoint& endpoint, std::uint32_t clientId, const ed2k::Endpoint& server,
                   int origin) override;
    std::size_t partCount() const override { return parts.verified.size(); }
    std::size_t peerCount() const override { return sources.peers().size(); }
    std::vector<bool> partStatus() const override { return parts.verified; }
    bool needsHashSet() const override;
    bool acceptHashSet(const std::vector<std::string>& hashes) override;
    bool wantsPartsOf(const std::vector<bool>& peerParts) const override;
    std::vector<Block> pickBlocks(const ed2k::Client& client, const std::vector<bool>& peerParts,
                                  std::size_t maxBlocks) override;
    bool isReservedBy(const ed2k::Client& client, std::int64_t begin, std::int64_t end) const override;
    void receiveData(const ed2k::Client& from, std::int64_t offset, std::string_view bytes) override;
    void releaseBlock(const ed2k::Client& client, const Block& block) override;
    void releaseBlocks(const ed2k::Client& client) override;
    void schedulePeers() override;

    // Every byte of the file arrived.
    bool written() const;

    bool downloading = true;
    bool preview = false;
    ed2k::PartMap parts;
    ed2k::Sources sources;
    std::string data;
    std::vector<std::string> partHashes;
    // Writes as they came, and parts whose hash did not match.
    std::vector<Block> writes;
    std::size_t corruptParts = 0;
    std::size_t scheduled = 0;

private:
    void scheduleTick();

    std::string hash_;
    std::string name_;
    boost::asio::steady_timer timer_;
    bool ticking_;
};

}  // namespace quarn::test
