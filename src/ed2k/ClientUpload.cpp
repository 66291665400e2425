// The serving side of a peer client: answers about files this program
// shares, the upload request into the queue and the upload loop that sends
// the requested ranges.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "core/Engine.h"
#include "core/Log.h"
#include "ed2k/Client.h"
#include "ed2k/Connection.h"
#include "ed2k/Ed2kTask.h"
#include "ed2k/Md4.h"
#include "ed2k/Network.h"
#include "ed2k/PeerMessages.h"
#include "ed2k/PeerOpcodes.h"
#include "ed2k/ProtocolError.h"
#include "ed2k/UploadQueue.h"
#include "ed2k/Wire.h"

namespace quarn::ed2k {

namespace asio = boost::asio;

namespace {

// Longest single range a part request may name, in bytes; a longer one is treated as a protocol
// error.
constexpr std::uint64_t kMaxRange = 3 * 184320;
// A request names at most three ranges.
constexpr std::size_t kRememberedRanges = 3;
// Bytes of file data carried by each sending packet.
constexpr std::size_t kChunk = 10240;
// Bytes the connection may hold unsent before the upload loop waits for it to drain.
constexpr std::size_t kMaxBuffered = 65536;
// Most peers listed in one source answer.
constexpr std::size_t kMaxSources = 500;
// How long, in steadyNow units, a slot holder may ask for nothing after its last request was met
// before uploadStalled reports it.
constexpr std::int64_t kUploadStall = 20'000'000'000;

// Finds the download by its 16-byte hash and yields it only when it is an Ed2kTask that can be
// shared; any other task, or none, gives null, so every caller answers "file not found".
Ed2kTask* sharedTask(Network& network, std::string_view hash) {
    auto* task = dynamic_cast<Ed2kTask*>(network.findTask(std::string(hash)));
    return task && task->canShare() ? task : nullptr;
}

// The peers of `task` worth handing to another downloader.
std::string sourceAnswerFor(const Client& asking, Ed2kTask& task, std::uint8_t version, bool second) {
    // Peers are gathered before the version is checked, so a bad version only throws when there is
    // something to send.
    std::vector<SourceEntry> entries;
    for (const auto& peer : task.peerList()) {
        if (entries.size() >= kMaxSources) break;
        // Skips the asker itself, low-ID peers (they cannot be reached directly), peers with no
        // address and peers that have failed at least once.
        if (peer.get() == &asking || peer->isLowId() || peer->address == 0 || peer->failures > 0) continue;
        // Only peers that queued or served us are passed on, as they are known to have the file.
        if (peer->state != Client::State::Queued && peer->state != Client::State::Downloading) continue;
        SourceEntry entry;
        entry.client = Endpoint{formatIpv4(peer->address), peer->port, 0, {}};
        entry.server = Endpoint{"0.0.0.0", 0, 0, {}};
        // A user hash not yet known, or not 16 bytes long, goes out as 16 zero bytes.
        entry.userHash = peer->userHash.size() == 16 ? peer->userHash : std::string(16, '\0');
        entry.cryptOptions = static_cast<std::uint8_t>(peer->cryptOptions & 0xFF);
        entries.push_back(std::move(entry));
    }
    // An empty result tells the caller to send nothing; version 0 means the asker never announced
    // source exchange.
    if (version == 0 || entries.empty()) return {};
    if (version > 4) throw ProtocolError("Bad ED2K source exchange version.");
    return second ? sourceAnswer2Payload(task.fileHash(), version, entries)
                  : sourceAnswerPayload(task.fileHash(), version, entries);
}

}  // namespace

// Requests for files we share that arrive as plain protocol packets; unknown opcodes are ignored
// here.
void Client::serveRequest(std::uint8_t opcode, const std::string& payload) {
    switch (opcode) {
        case kOpFileName:
            answerFileName(payload);
            return;
        case kOpStatusRequest:
            answerFileStatus(payload);
            return;
        case kOpHashSetRequest:
            answerHashSet(payload);
            return;
        case kOpStartUpload:
            handleUploadRequest(payload);
            return;
        case kOpRequestParts:
            handlePartRequest(payload, false);
            return;
        case kOpCancelTransfer:
            log::debug("ED2K: {} cancelled its download", describe());
            // A cancelled download also takes the peer out of the upload queue.
            network.uploadQueue().remove(shared_from_this());
            return;
        default:
            return;
    }
}

// The extended-protocol counterpart of serveRequest; unknown opcodes are ignored.
void Client::serveExtRequest(std::uint8_t opcode, const std::string& payload) {
    switch (opcode) {
        case kOpRequestSources:
            answerSources(payload, false);
            return;
        case kOpRequestSources2:
            answerSources(payload, true);
            return;
        case kOpMultipacket:
            answerMultipacket(payload, false);
            return;
        case kOpMultipacketExt:
            answerMultipacket(payload, true);
            return;
        case kOpRequestPartsWide:
            handlePartRequest(payload, true);
            return;
        default:
            return;
    }
}

void Client::answerFileName(const std::string& payload) {
    if (payload.size() < 16) throw ProtocolError("Bad file request");
    const std::string hash = payload.substr(0, 16);
    auto* shared = sharedTask(network, hash);
    // Once set, askedForShared stays true for the session; a lookup that fails does not clear it.
    askedForShared = askedForShared || shared;
    if (shared)
        connection->send(0xE3, kOpFileNameAnswer, fileNameAnswerPayload(hash, shared->fileName()));
    else
        connection->send(0xE3, kOpFileNotFound, hash);
}

void Client::answerFileStatus(const std::string& payload) {
    // A status request must be exactly one hash long.
    if (payload.size() != 16) throw ProtocolError("Bad status request");
    if (auto* shared = sharedTask(network, payload))
        connection->send(0xE3, kOpFileStatus, fileStatusPayload(payload, shared->partStatus()));
    else
        connection->send(0xE3, kOpFileNotFound, payload);
}

void Client::answerHashSet(const std::string& payload) {
    if (payload.size() != 16) throw ProtocolError("Bad hash set request");
    auto* shared = sharedTask(network, payload);
    // A shared file whose own hash set is still missing is answered as not found instead of with
    // an incomplete set.
    if (!shared || shared->needsHashSet()) {
        connection->send(0xE3, kOpFileNotFound, payload);
        return;
    }
    connection->send(0xE3, kOpHashSetAnswer, hashSetPayload(payload, shared->partHashes()));
}

// A malformed request is dropped silently here instead of throwing, unlike the other answers.
void Client::answerSources(const std::string& payload, bool second) {
    std::string hash;
    std::uint8_t version = caps.sourceExchangeVersion;
    if (second) {
        // The second form starts with the version byte and two more bytes; the hash follows at
        // offset 3.
        if (payload.size() < 19) return;
        version = static_cast<std::uint8_t>(payload[0]);
        hash = payload.substr(3, 16);
    } else {
        if (payload.size() < 16) return;
        hash = payload.substr(0, 16);
    }
    // Unlike the other answers, sources are given for any Ed2kTask we know, whether or not it can
    // be shared yet.
    auto* task = dynamic_cast<Ed2kTask*>(network.findTask(hash));
    if (!task) return;
    const std::string answer = sourceAnswerFor(*this, *task, version, second);
    if (!answer.empty()) connection->send(0xC5, second ? kOpAnswerSources2 : kOpAnswerSources, answer);
}

void Client::answerMultipacket(const std::string& payload, bool wide) {
    // The wide form has a 24-byte header, so subcommands start at offset 24 instead of 16.
    if (payload.size() < (wide ? 24u : 16u)) throw ProtocolError("Bad file request");
    const std::string hash = payload.substr(0, 16);
    auto* shared = sharedTask(network, hash);
    if (!shared) {
        connection->send(0xE3, kOpFileNotFound, hash);
        return;
    }
    askedForShared = true;
    std::string answer = hash;
    // Walks the subcommands one opcode byte at a time, appending each answer after the hash.
    std::uint64_t cursor = wide ? 24 : 16;
    std::optional<std::pair<std::uint8_t, bool>> sourceRequest;
    bool reading = true;
    // An unknown or truncated subcommand ends the walk; what was answered until then is still
    // sent.
    while (reading && cursor < payload.size()) {
        const auto code = static_cast<std::uint8_t>(payload[cursor++]);
        switch (code) {
            case kOpStatusRequest:
                answer.push_back(static_cast<char>(kOpFileStatus));
                appendFileStatus(answer, shared->partStatus());
                break;
            // This subcommand carries the asker's part status and two more bytes; both are read
            // past and not used.
            case kOpFileName: {
                PartBits theirs;
                if (!readFileStatus(theirs, payload, cursor) || cursor + 2 > payload.size())
                    throw ProtocolError("Bad part status");
                cursor += 2;
                answer.push_back(static_cast<char>(kOpFileNameAnswer));
                // substr(16) drops the hash, which the multipacket answer already starts with.
                answer += fileNameAnswerPayload(hash, shared->fileName()).substr(16);
                break;
            }
            case kOpRequestSources:
                sourceRequest = std::make_pair(caps.sourceExchangeVersion, false);
                break;
            case kOpRequestSources2:
                // A source request too short for its version and two following bytes stops reading
                // without being recorded.
                if (cursor + 3 > payload.size()) {
                    reading = false;
                    break;
                }
                sourceRequest = std::make_pair(static_cast<std::uint8_t>(payload[cursor]), true);
                cursor += 3;
                break;
            case kOpAichFileHashRequest:
                break;
            default:
                reading = false;
                break;
        }
    }
    // The answer goes out even when no subcommand was understood, and always before any source
    // answer.
    connection->send(0xC5, kOpMultipacketAnswer, answer);
    if (!sourceRequest) return;
    const std::string sources = sourceAnswerFor(*this, *shared, sourceRequest->first, sourceRequest->second);
    if (!sources.empty())
        connection->send(0xC5, sourceRequest->second ? kOpAnswerSources2 : kOpAnswerSources, sources);
}

void Client::handleUploadRequest(const std::string& payload) {
    if (payload.size() < 16) throw ProtocolError("Bad upload request");
    const std::string hash = payload.substr(0, 16);
    auto* shared = sharedTask(network, hash);
    if (!shared) {
        connection->send(0xE3, kOpFileNotFound, hash);
        return;
    }
    // A peer already in its slot for this same file is told it may send requests again, without
    // being queued anew.
    if (uploadState == UploadState::Uploading && uploadTask == shared) {
        connection->send(0xE3, kOpAcceptUpload, {});
        return;
    }
    uploadTask = shared;
    // A rank of 0 from the queue sends nothing; a peer uploading another file has its task
    // switched but gets no queue message.
    const std::uint32_t rank = network.uploadQueue().add(shared_from_this());
    if (rank == 0 || uploadState == UploadState::Uploading) return;
    uploadState = UploadState::Queued;
    // Peers that announced an eMule version, multipacket or Kad get a 16-bit rank in an extended
    // packet padded with ten zero bytes; the others get a 32-bit rank.
    if (caps.emuleVersion != 0 || caps.multipacket || caps.kadVersion != 0)
        connection->send(0xC5, kOpQueueRanking,
                         le16(static_cast<std::uint16_t>(rank)) + std::string(10, '\0'));
    else
        connection->send(0xE3, kOpQueueRank, le32(rank));
}

void Client::handlePartRequest(const std::string& payload, bool wide) {
    std::string hash;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    if (!parseRequestParts(payload, wide, hash, ranges)) throw ProtocolError("Bad part request");
    // Requests are ignored unless the slot is held, its accept is no longer pending and the hash
    // is that of the slot's file.
    if (uploadState != UploadState::Uploading || acceptPending || !uploadTask ||
        hash != uploadTask->fileHash())
        return;
    // Any valid request restarts the quiet time that uploadStalled measures.
    uploadQuietSince = steadyNow();
    for (const auto& [begin, end] : ranges) {
        // The arithmetic is unsigned, so a range whose begin lies past its end wraps to a huge
        // length and is rejected too.
        if (end > uploadTask->fileSize() || end - begin > kMaxRange) throw ProtocolError("Bad part request");
        const std::pair<std::int64_t, std::int64_t> range(static_cast<std::int64_t>(begin),
                                                          static_cast<std::int64_t>(end));
        // A range already queued, or among the last ones sent, is not queued again, since
        // downloaders repeat blocks still on their way.
        if (std::find(uploadRequests.begin(), uploadRequests.end(), range) == uploadRequests.end() &&
            std::find(uploadSent.begin(), uploadSent.end(), range) == uploadSent.end())
            uploadRequests.push_back(range);
    }
    // At most one loop runs per client; it is bound to the current connection and stops once that
    // connection closes.
    if (!uploadLoopRunning && connection) {
        uploadLoopRunning = true;
        asio::co_spawn(
            network.engine().io(),
            [self = shared_from_this(), open = connection] { return self->uploadLoop(open); },
            asio::detached);
    }
}

// Sends queued ranges front to back, one block at a time, until the slot ends, the queue empties
// or the connection closes.
asio::awaitable<void> Client::uploadLoop(std::shared_ptr<Connection> open) {
    auto self = shared_from_this();
    std::string failure;
    try {
        while (uploadState == UploadState::Uploading && !uploadRequests.empty() && open->isOpen() &&
               uploadTask) {
            const auto range = uploadRequests.front();
            auto* task = dynamic_cast<Ed2kTask*>(uploadTask);
            if (!task) break;
            const PartBits own = task->partStatus();
            if (!own.empty()) {
                // Every part from the one holding the range start to the one holding its last byte
                // (end is exclusive) must be complete; an empty status skips this check.
                for (auto part = static_cast<std::size_t>(range.first / kPartSize);
                     part <= static_cast<std::size_t>((range.second - 1) / kPartSize); ++part)
                    if (part >= own.size() || !own[part])
                        throw ProtocolError("Requested a part we do not share");
            }
            // The read runs on the task's strand; its completion wakes this loop.
            auto owner = std::static_pointer_cast<Ed2kTask>(task->shared_from_this());
            // A timer set to the maximum time point never fires on its own; only the read
            // callback's cancel wakes the wait.
            auto wake = std::make_shared<asio::steady_timer>(network.engine().io(),
                                                             asio::steady_timer::time_point::max());
            auto result = std::make_shared<std::optional<Ed2kTask::Block>>();
            // The read may finish before the wait starts; this flag then skips the wait, which
            // would otherwise never end.
            auto arrived = std::make_shared<bool>(false);
            task->readBlock(range.first, range.second, caps.compressionVersion != 0,
                            [wake, result, arrived](std::optional<Ed2kTask::Block> block) {
                                *result = std::move(block);
                                *arrived = true;
                                wake->cancel();
                            });
            if (!*arrived) {
                boost::system::error_code ignored;
                co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            }
            // The slot may have ended or moved to another file during the read, so the state is
            // checked again.
            if (!*result || uploadTask != task || uploadState != UploadState::Uploading) break;
            const Ed2kTask::Block& block = **result;
            const bool packed = !block.packed.empty();
            const std::string& body = packed ? block.packed : block.data;
            // Files of 4 GiB (2^32 bytes) or more need 64-bit offsets.
            const bool wideOffsets = task->fileSize() >= (std::uint64_t{1} << 32);
            std::size_t sent = 0;
            std::int64_t accounted = 0;
            while (sent < body.size()) {
                const std::size_t chunk = std::min(body.size() - sent, kChunk);
                auto& limiter = network.uploadLimiter();
                // A limiter rate of 0 means no limit; otherwise the loop polls every 50 ms until
                // the limiter refills.
                while (limiter.rate > 0 && !limiter.refill(steadyNow())) {
                    asio::steady_timer pause(network.engine().io(), std::chrono::milliseconds(50));
                    co_await pause.async_wait(asio::use_awaitable);
                }
                // Waits until the connection has drained below kMaxBuffered before adding more.
                co_await open->waitUntilBuffered(kMaxBuffered);
                std::string message = task->fileHash();
                const auto start = static_cast<std::uint64_t>(range.first);
                // Packed chunks all carry the range start and the whole packed size, not per-chunk
                // offsets.
                if (packed) {
                    message += wideOffsets ? le64(start) : le32(static_cast<std::uint32_t>(start));
                    message += le32(static_cast<std::uint32_t>(body.size()));
                    message.append(body, sent, chunk);
                    open->send(0xC5, wideOffsets ? kOpCompressedPartWide : kOpCompressedPart, message);
                } else if (wideOffsets) {
                    message += le64(start + sent) + le64(start + sent + chunk);
                    message.append(body, sent, chunk);
                    open->send(0xC5, kOpSendingPartWide, message);
                } else {
                    message += le32(static_cast<std::uint32_t>(start + sent)) +
                               le32(static_cast<std::uint32_t>(start + sent + chunk));
                    message.append(body, sent, chunk);
                    open->send(0xE3, kOpSendingPart, message);
                }
                const std::int64_t now = steadyNow();
                limiter.consume(static_cast<std::int64_t>(chunk), now);
                uploadMeter.add(static_cast<std::int64_t>(chunk), now);
                // Credits uncompressed bytes in proportion to the packed bytes sent: with 15000
                // packed bytes for 40000 data bytes, the first 10240-byte chunk credits 27306 and
                // the second 12694, so the total is exactly 40000.
                const auto progress =
                    static_cast<std::int64_t>((sent + chunk) * block.data.size() / body.size());
                const std::int64_t delta = progress - accounted;
                accounted = progress;
                slotUploaded += delta;
                if (uploadTask == task) task->addUploaded(delta);
                network.uploadQueue().addUploaded(userHash, delta);
                sent += kChunk;
            }
            // The front is popped only if it is still this range, since the queue may have been
            // changed during the awaits.
            if (!uploadRequests.empty() && uploadRequests.front() == range) uploadRequests.pop_front();
            // Keeps the last kRememberedRanges ranges so repeated requests for them are dropped.
            uploadSent.push_back(range);
            if (uploadSent.size() > kRememberedRanges) uploadSent.pop_front();
        }
    } catch (const std::exception& error) {
        failure = error.what();
    }
    uploadLoopRunning = false;
    // The quiet time starts when every requested range has been queued for sending.
    if (uploadRequests.empty()) uploadQuietSince = steadyNow();
    if (!failure.empty()) {
        log::debug("ED2K: upload to {} ended: {}", describe(), failure);
        open->close();
    }
}

bool Client::uploadStalled(std::int64_t now) const {
    // A stall needs a held slot with nothing pending, no loop running, nothing requested for over
    // kUploadStall, and an open connection whose sent data has been delivered.
    return uploadState == UploadState::Uploading && !acceptPending && !callingBack && !uploadLoopRunning &&
           uploadRequests.empty() && uploadQuietSince != 0 && now - uploadQuietSince > kUploadStall &&
           connection && connection->isOpen() && connection->delivered();
}

// A downloader asks for the next block as soon as one is complete, so one
// that holds everything it asked for in its own system and still asks for
// nothing no longer reads the session (amuled 2.3.3 now and then stops
// reading a connection for good). A new session is its only way on.
void Client::callBackForUpload() {
    if (!connection) return;
    log::debug("ED2K: {} stopped reading its upload; calling it back", describe());
    // The flag keeps uploadStalled from reporting the same peer again while its session closes.
    callingBack = true;
    connection->close();
}

void Client::answerReask(const std::string& payload) {
    ReaskPing ping;
    // A reply needs a parsed ping and both the peer's address and its UDP port.
    if (!parseReaskPing(ping, payload) || address == 0 || udpPort == 0) return;
    const asio::ip::udp::endpoint to(asio::ip::make_address_v4(formatIpv4(address)), udpPort);
    auto* shared = sharedTask(network, ping.hash);
    if (!shared) {
        network.sendDatagram(to, makeDatagram(0xC5, kOpUdpFileNotFound, {}));
        return;
    }
    // A peer without a place in the queue is told the queue is full.
    const std::uint32_t rank = network.uploadQueue().rankOf(*this);
    if (rank == 0) {
        network.sendDatagram(to, makeDatagram(0xC5, kOpQueueFull, {}));
        return;
    }
    // An answered reask refreshes the peer's entry in the queue.
    network.uploadQueue().touch(*this);
    // Peers with a UDP version below 4 get only the 16-bit rank; newer ones get our part status
    // too.
    network.sendDatagram(
        to, makeDatagram(0xC5, kOpReaskAck,
                         caps.udpVersion < 4
                             ? le16(static_cast<std::uint16_t>(rank))
                             : reaskAckPayload(shared->partStatus(), static_cast<std::uint16_t>(rank))));
}

}  // namespace quarn::ed2k
