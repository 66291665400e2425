#include "support/SinkDownload.h"

#include <chrono>

#include "core/Engine.h"
#include "ed2k/Md4.h"
#include "ed2k/Network.h"

namespace quarn::test {

SinkDownload::SinkDownload(ed2k::Network& network, std::string hash, std::uint64_t size, std::string name,
                           bool tickEverySecond)
    : parts(static_cast<std::int64_t>(size)),
      sources(network, *this, parts, "sink"),
      data(size, '\0'),
      hash_(std::move(hash)),
      name_(std::move(name)),
      timer_(network.engine().io()),
      ticking_(tickEverySecond) {
    if (ticking_) scheduleTick();
}

SinkDownload::~SinkDownload() {
    ticking_ = false;
    timer_.cancel();
    sources.dropAll();
}

void SinkDownload::scheduleTick() {
    timer_.expires_after(std::chrono::seconds(1));
    timer_.async_wait([this](const boost::system::error_code& error) {
        if (error || !ticking_) return;
        sources.upkeep(ed2k::steadyNow());
        scheduleTick();
    });
}

void SinkDownload::addSource(const ed2k::Endpoint& endpoint, std::uint32_t clientId,
                             const ed2k::Endpoint& server, int origin) {
    sources.addSource(endpoint, clientId, server, static_cast<ed2k::SourceOrigin>(origin));
}

bool SinkDownload::needsHashSet() const {
    return parts.size > ed2k::kPartSize && partHashes.empty();
}

bool SinkDownload::acceptHashSet(const std::vector<std::string>& hashes) {
    if (!ed2k::partHashesMatch(parts.size, hash_, hashes)) return false;
    partHashes = hashes;
    return true;
}

bool SinkDownload::wantsPartsOf(const std::vector<bool>& peerParts) const {
    return downloading && parts.wantsFrom(peerParts);
}

std::vector<SinkDownload::Block> SinkDownload::pickBlocks(const ed2k::Client& client,
                                                          const std::vector<bool>& peerParts,
                                                          std::size_t maxBlocks) {
    return sources.pickBlocks(client, peerParts, maxBlocks, preview, ed2k::steadyNow());
}

bool SinkDownload::isReservedBy(const ed2k::Client& client, std::int64_t begin, std::int64_t end) const {
    return sources.isReservedBy(client, begin, end);
}

void SinkDownload::receiveData(const ed2k::Client& from, std::int64_t offset, std::string_view bytes) {
    if (!downloading || bytes.empty() || offset < 0) return;
    const std::int64_t end =
        std::min<std::int64_t>(parts.size, offset + static_cast<std::int64_t>(bytes.size()));
    if (offset >= end) return;
    data.replace(static_cast<std::size_t>(offset), static_cast<std::size_t>(end - offset), bytes, 0,
                 static_cast<std::size_t>(end - offset));
    writes.emplace_back(offset, end);
    const auto filled = parts.markWritten(offset, end);
    sources.noteWritten(from, offset, end);
    if (!filled) return;
    const auto [start, stop] = parts.partRange(*filled);
    const std::string expected =
        parts.verified.size() == 1 ? hash_ : (*filled < partHashes.size() ? partHashes[*filled] : "");
    if (ed2k::md4(std::string_view(data).substr(start, stop - start)) == expected) {
        parts.setVerified(*filled);
        sources.partVerified(*filled);
    } else {
        ++corruptParts;
        parts.clearVerified(*filled);
        sources.partFailed(*filled);
    }
}

void SinkDownload::releaseBlock(const ed2k::Client& client, const Block& block) {
    sources.releaseBlock(client, block);
}

void SinkDownload::releaseBlocks(const ed2k::Client& client) {
    sources.releaseBlocks(client);
}

void SinkDownload::schedulePeers() {
    ++scheduled;
    sources.schedulePeers();
}

bool SinkDownload::written() const {
    return parts.written.contains(0, parts.size);
}

}  // namespace quarn::test
