/*
 * Holds the peers serving one download and decides whom to contact and whom to stop trusting.
 * addSource filters a source, obtains a Client from the Network, attaches it to this download and
 * schedules one coalesced connect pass. connectPeers contacts due peers up to kMaxBusy at once,
 * and upkeep drops peers that failed too often. noteWritten records which peers wrote into each
 * part. partFailed blames a part's lone writer: after kMaxCorruptParts the writer is banned, or
 * paused if it is the only source. pickBlocks weighs parts by how many queued or downloading peers
 * have them and leaves the choice to PartMap.
 */
#include "ed2k/Sources.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>

#include "core/Engine.h"
#include "core/Log.h"
#include "core/Text.h"
#include "ed2k/Client.h"
#include "ed2k/Md4.h"
#include "ed2k/Network.h"
#include "ed2k/PartMap.h"
#include "ed2k/PeerOpcodes.h"
#include "ed2k/ProtocolError.h"
#include "ed2k/Wire.h"

namespace quarn::ed2k {

namespace {

Sources::PeerKey keyOf(const Client& client) {
    // The address when known, else the client ID of a low-ID peer; addSource builds the same key
    // for banned_.
    return {client.address != 0 ? client.address : client.clientId, client.port};
}

std::optional<std::uint32_t> dottedIpv4(const std::string& host) {
    try {
        return parseIpv4(host);
    } catch (const ProtocolError&) {
        return std::nullopt;
    }
}

}  // namespace

Sources::Sources(Network& network, Download& download, PartMap& parts, std::string logPrefix)
    : network_(network),
      download_(download),
      parts_(parts),
      logPrefix_(std::move(logPrefix)),
      self_(std::make_shared<Sources*>(this)) {}

Sources::~Sources() {
    *self_ = nullptr;
}

void Sources::addSource(const Endpoint& source, std::uint32_t clientId, const Endpoint& server,
                        SourceOrigin origin) {
    // Nothing is added while not downloading, at kMaxPeers, or for port 0.
    if (!download_.isDownloading() || peers_.size() >= kMaxPeers || source.port == 0) return;
    const auto host = dottedIpv4(source.host);
    std::uint32_t address = 0;
    // Client ID 0 or a high ID means the source is reached by address, which must be a dotted,
    // non-zero IPv4.
    if (clientId == 0 || clientId > 0xFFFFFF) {
        if (!host || *host == 0) {
            log::debug("{}: ignoring ED2K source {}:{}", logPrefix_, source.host, source.port);
            return;
        }
        address = *host;
        // On our own port, a source with low byte 127 or equal to our public address is this
        // program itself.
        if (source.port == network_.tcpPort()) {
            if ((address & 0xFF) == 127) return;
            if (network_.publicAddress() == address) return;
        }
    } else if (clientId == network_.clientId() && source.port == network_.tcpPort()) {
        return;
    }
    if (banned_.count({address != 0 ? address : clientId, source.port})) return;
    auto client = network_.obtainClient(address, source.port, clientId);
    client->updateSource(source, clientId, server);
    client->attachTask(&download_, static_cast<std::int32_t>(origin));
    // attachTask may leave the client with another download; then it is not listed here.
    if (client->task != &download_) return;
    if (std::find(peers_.begin(), peers_.end(), client) != peers_.end()) return;
    peers_.push_back(client);
    schedulePeers();
}

void Sources::schedulePeers() {
    // One posted pass at a time, so a burst of addSource calls leads to a single connectPeers.
    if (connectPending_ || !download_.isDownloading()) return;
    connectPending_ = true;
    boost::asio::post(network_.engine().io(), [alive = self_] {
        Sources* self = *alive;
        if (!self) return;
        self->connectPending_ = false;
        self->connectPeers(steadyNow());
    });
}

void Sources::connectPeers(std::int64_t now) {
    if (!download_.isDownloading()) return;
    std::size_t busy = std::count_if(peers_.begin(), peers_.end(), [](const auto& peer) {
        return peer->state == Client::State::Connecting || peer->state == Client::State::Asking;
    });
    // `contact` may change the list through the peer's callbacks.
    auto snapshot = peers_;
    for (const auto& peer : snapshot) {
        if (busy >= kMaxBusy) break;
        if (peer->nextAction > now) continue;
        const auto state = peer->state;
        // Eligible peers are idle ones, ones that had no needed parts, and ones that lacked the
        // file but have not failed.
        if (state == Client::State::Idle || state == Client::State::NoNeededParts ||
            (state == Client::State::NoFile && peer->failures == 0)) {
            peer->contact();
            ++busy;
        }
    }
}

void Sources::upkeep(std::int64_t now) {
    if (!download_.isDownloading()) return;
    std::vector<std::shared_ptr<Client>> kept;
    kept.reserve(peers_.size());
    for (const auto& peer : peers_) {
        // Peers that moved to another download leave the list without dropDownload.
        if (peer->task != &download_) continue;
        if (peer->failures >= kMaxFailures && peer->state == Client::State::Idle && !peer->hasConnection()) {
            peer->dropDownload();
            continue;
        }
        kept.push_back(peer);
    }
    peers_ = std::move(kept);
    connectPeers(now);
}

void Sources::dropAll() {
    auto leaving = std::move(peers_);
    peers_.clear();
    // Per-part writers, corrupt counts, bans and pauses are all forgotten as well.
    writers_.clear();
    corruptParts_.clear();
    banned_.clear();
    paused_.clear();
    for (const auto& peer : leaving)
        if (peer->task == &download_) peer->dropDownload();
}

void Sources::noteWritten(const Client& from, std::int64_t begin, std::int64_t end) {
    if (begin >= end) return;
    const PeerKey key = keyOf(from);
    // Uses end - 1, so a range ending exactly on a part boundary does not mark the next part.
    for (std::size_t part = parts_.partIndex(begin); part <= parts_.partIndex(end - 1); ++part)
        writers_[part].insert(key);
}

void Sources::partVerified(std::size_t part) {
    // Once a part verifies, its writers are no longer suspects.
    writers_.erase(part);
}

void Sources::partFailed(std::size_t part) {
    parts_.markRecovering(part);
    // Peers that had nothing left for us while the part awaited its check
    // have it to give again.
    wakeWaiting(part);
    auto it = writers_.find(part);
    if (it == writers_.end()) return;
    const auto writers = std::move(it->second);
    writers_.erase(it);
    // With several authors the culprit is unknown; the part is now fetched
    // from one peer at a time, and its next failure names one.
    if (writers.size() != 1) return;
    const PeerKey key = *writers.begin();
    // Corrupt parts are counted per peer key for the whole run; below kMaxCorruptParts nothing
    // more happens.
    const std::int32_t count = ++corruptParts_[key];
    if (count < kMaxCorruptParts) return;
    auto peer = std::find_if(peers_.begin(), peers_.end(), [&](const auto& p) { return keyOf(*p) == key; });
    // The only source is kept: letting it go would end the download's hope
    // in this run, and it may yet send its file right. It is asked again
    // only after a pause that doubles with every further corrupt part.
    if (peers_.size() <= 1) {
        if (peer != peers_.end()) pause(**peer, count);
        return;
    }
    // Banned even if no longer listed, so addSource refuses it later.
    banned_.insert(key);
    if (peer == peers_.end()) return;
    auto leaving = *peer;
    peers_.erase(peer);
    log::info("{}: ED2K peer {} sent {} corrupt parts; not asking it again", logPrefix_, leaving->describe(),
              kMaxCorruptParts);
    if (leaving->task == &download_) leaving->dropDownload();
    // The blocks it held are free, and the peers that found nothing left
    // to ask for are the ones to fetch them.
    wakeWaiting(std::nullopt);
}

void Sources::pause(Client& peer, std::int32_t corrupt) {
    if (peer.task != &download_) return;
    const std::int64_t seconds =
        std::min(kCorruptPauseFirst << std::min(corrupt - kMaxCorruptParts, 16), kCorruptPauseMax);
    // The first pause of a peer is logged at info level, later ones at debug level.
    if (paused_.insert(keyOf(peer)).second)
        log::info(
            "{}: ED2K peer {}, the only source, sent {} corrupt parts; it is asked again only after "
            "a pause, {} now, doubling with each further one",
            logPrefix_, peer.describe(), corrupt, formatDuration(seconds));
    else
        log::debug("{}: ED2K peer {} sent {} corrupt parts; asking it again in {}", logPrefix_,
                   peer.describe(), corrupt, formatDuration(seconds));
    if (peer.state == Client::State::Downloading && peer.hasConnection())
        peer.connection->send(0xE3, kOpCancelTransfer, {});
    peer.setState(Client::State::Idle, seconds);
}

void Sources::wakeWaiting(std::optional<std::size_t> part) {
    bool woken = false;
    for (const auto& peer : peers_) {
        if (peer->state != Client::State::NoNeededParts &&
            !(peer->state == Client::State::Idle && peer->failures == 0))
            continue;
        // With a part given, only peers known to have it wake; an empty peerParts counts as having
        // every part.
        if (part && !peer->peerParts.empty() && (*part >= peer->peerParts.size() || !peer->peerParts[*part]))
            continue;
        // A peer that sent corrupt parts itself keeps its pause.
        if (paused_.count(keyOf(*peer))) continue;
        // A nextAction of zero makes the peer due on the next connect pass.
        peer->nextAction = 0;
        woken = true;
    }
    if (woken) schedulePeers();
}

std::vector<Download::Block> Sources::pickBlocks(const Client& client, const std::vector<bool>& peerParts,
                                                 std::size_t maxBlocks, bool preview, std::int64_t now) {
    if (!download_.isDownloading()) return {};
    // For example, two queued peers, one with parts [1,0] and one with an empty peerParts, give
    // availability [2,1].
    std::vector<std::uint32_t> availability(parts_.verified.size(), 0);
    for (const auto& peer : peers_) {
        if (peer->state != Client::State::Queued && peer->state != Client::State::Downloading) continue;
        for (std::size_t i = 0; i < availability.size(); ++i)
            if (peer->peerParts.empty() || (i < peer->peerParts.size() && peer->peerParts[i]))
                ++availability[i];
    }
    return parts_.pickBlocks(&client, peerParts, maxBlocks, availability, preview, now);
}

bool Sources::isReservedBy(const Client& client, std::int64_t begin, std::int64_t end) const {
    // Requests are keyed by their start and no longer than a block.
    auto it = parts_.requests.upper_bound(begin);
    while (it != parts_.requests.begin()) {
        --it;
        if (it->first + kBlockSize < begin) break;
        // True only if one request of this client covers all of [begin, end).
        if (it->second.owner == &client && it->first <= begin && end <= it->second.end) return true;
    }
    return false;
}

void Sources::releaseBlock(const Client& client, const Download::Block& block) {
    parts_.releaseRequest(&client, block.first);
}

void Sources::releaseBlocks(const Client& client) {
    parts_.releaseAll(&client);
}

}  // namespace quarn::ed2k
