#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/Speedometer.h"
#include "ed2k/Connection.h"
#include "ed2k/Link.h"
#include "ed2k/PeerMessages.h"

struct z_stream_s;

namespace quarn::ed2k {

class Connection;
class Network;
class Download;

// One remote eD2k client as this program knows it: an IPv4 address (or, for a
// low-ID peer, only its client ID), a TCP port and, after its hello, its user
// hash. Owned by the Network through shared pointers; event-loop thread only.
// Addresses are 32-bit values with the first octet in the lowest byte.
class Client : public std::enable_shared_from_this<Client> {
public:
    enum class State : std::int32_t {
        None = 0,
        Idle = 1,
        Connecting = 2,
        Asking = 3,
        Queued = 4,
        Downloading = 5,
        NoNeededParts = 6,
        NoFile = 7,
    };
    enum class UploadState : std::int32_t { None = 0, Queued = 1, Uploading = 2 };
    using Block = std::pair<std::int64_t, std::int64_t>;

    // One zlib stream per block that a peer sends packed; a packet after the
    // stream ended, or for another block, starts a fresh stream.
    class Inflater {
    public:
        Inflater();
        ~Inflater();
        Inflater(const Inflater&) = delete;
        Inflater& operator=(const Inflater&) = delete;
        // Inflates all of `in` into at most `room` bytes; false on a zlib
        // error or when the room runs out with input left.
        bool inflateChunk(std::string& out, std::string_view in, std::int64_t blockStart, std::uint64_t room);

        bool active = false;
        std::int64_t blockStart = 0;
        std::uint64_t total = 0;

    private:
        void end();
        std::unique_ptr<z_stream_s> stream_;
    };

    // The text a state change closes the session with.
    static const char* reasonOf(State state);

    Client(Network& network, std::uint32_t address, std::uint16_t port);

    // "a.b.c.d:port", or "low ID n" for a peer known only by its ID.
    std::string describe() const;
    bool isLowId() const { return clientId >= 1 && clientId <= 0xFFFFFF; }
    bool hasConnection() const;

    // A source offered again: fills in what the client did not know yet.
    void updateSource(const Endpoint& endpoint, std::uint32_t sourceClientId, const Endpoint& serverEndpoint);
    // Adopts an accepted connection and runs its session. `slot`, the peer's
    // handshake slot, is held until its hello; `fromAddress`, its place among
    // the sessions from its address, for the whole session. A greeted session
    // counts among the Network's connections once it has file business with
    // us; until then it is one of the idle sessions.
    void takeConnection(std::shared_ptr<Connection> connection, bool outgoing, HandshakeSlots::Slot slot = {},
                        HandshakeSlots::Slot fromAddress = {});
    // The server relayed this peer's wish to be called.
    void connectForCallback();
    // A Kad peer asked whether its TCP port can be reached: tell it over a
    // session we opened to that port, connecting first when needed. Gives
    // the client that does it (another one when the peer opened the session
    // it has with us), or none when nothing could be done.
    std::shared_ptr<Client> acknowledgeFirewallCheck();
    void close(const std::string& reason);
    void tick(std::int64_t now);
    void handleUdp(std::uint8_t opcode, const std::string& payload);

    // Download side, driven by the download this client fetches for.
    void attachTask(Download* download, std::int32_t sourceOrigin);
    // The download for this peer's file goes away.
    void dropDownload();
    void contact();
    void setState(State next, std::int64_t retrySeconds);
    // Serving side, driven by the upload queue and the Network.
    void grantUploadSlot();
    void endUploadSlot();
    // Forgets the slot and what was asked and sent in it.
    void clearUploadSlot();
    // The slot holder got all it asked for, yet asks for nothing more.
    bool uploadStalled(std::int64_t now) const;
    // Drops the session; the slot is then granted anew over a new one.
    void callBackForUpload();
    void leaveUploadQueue();

    Network& network;
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    std::string userHash;
    std::uint32_t clientId = 0;
    Endpoint server;
    std::uint16_t cryptOptions = 0;
    std::uint16_t udpPort = 0;
    Capabilities caps = Capabilities::unknown();
    std::shared_ptr<Connection> connection;
    bool greeted = false;
    bool outgoing = false;
    std::shared_ptr<Client> handedTo;
    bool connecting = false;
    bool firewallAckPending = false;
    State state = State::None;
    Download* task = nullptr;
    std::int32_t origin = 0;
    PartBits peerParts;
    bool peerComplete = false;
    bool sourcesAsked = false;
    bool hashSetAsked = false;
    std::uint16_t queueRank = 0;
    std::deque<Block> requests;
    std::map<std::int64_t, std::int64_t> received;
    std::map<std::int64_t, std::unique_ptr<Inflater>> inflaters;
    std::int64_t nextAction = 0;
    std::int64_t lastData = 0;
    std::int64_t lastAsk = 0;
    std::int64_t reaskSent = 0;
    std::int32_t failures = 0;
    Speedometer downloadMeter;
    Download* uploadTask = nullptr;
    std::deque<std::pair<std::int64_t, std::int64_t>> uploadRequests;
    // The last ranges sent in this slot. A downloader lists the blocks it
    // still expects in every request, also those already on their way to it;
    // these are not sent twice.
    std::deque<std::pair<std::int64_t, std::int64_t>> uploadSent;
    UploadState uploadState = UploadState::None;
    bool acceptPending = false;
    bool uploadLoopRunning = false;
    std::int64_t slotUploaded = 0;
    Speedometer uploadMeter;
    // Steady time of the last part request, or of the moment all requested
    // ranges were queued for sending; 0 before the first request of a slot.
    std::int64_t uploadQuietSince = 0;
    // The session is being dropped to call the peer back for its slot.
    bool callingBack = false;
    // The peer asked about a file we share in this session.
    bool askedForShared = false;
    // The peer's last slot ended without its knowing: it still waits for
    // the blocks it asked for there, and takes a new grant only once told.
    bool slotCutOff = false;

private:
    // Serving side: requests for files this program shares.
    void serveRequest(std::uint8_t opcode, const std::string& payload);
    void serveExtRequest(std::uint8_t opcode, const std::string& payload);
    void answerFileName(const std::string& payload);
    void answerFileStatus(const std::string& payload);
    void answerHashSet(const std::string& payload);
    void answerSources(const std::string& payload, bool second);
    void answerMultipacket(const std::string& payload, bool wide);
    void answerReask(const std::string& payload);
    void handleUploadRequest(const std::string& payload);
    void handlePartRequest(const std::string& payload, bool wide);
    boost::asio::awaitable<void> uploadLoop(std::shared_ptr<Connection> connection);

    boost::asio::awaitable<void> connect();
    boost::asio::awaitable<void> run(std::shared_ptr<Connection> connection, bool outgoing,
                                     HandshakeSlots::Slot slot, HandshakeSlots::Slot fromAddress);
    // The peer is one of our sources, asked about a file we share, or waits
    // for or holds an upload slot.
    bool hasFileBusiness() const;
    // Its business is asking about files we share: no download of ours
    // uses it, and it neither waits for nor holds an upload slot.
    bool onlyAsks() const;
    void handlePacket(std::uint8_t protocol, std::uint8_t opcode, const std::string& payload);
    void onHello(const std::string& payload);
    void sendHello(bool answer);
    void readHello(const std::string& payload, std::size_t offset);
    void onGreeted();
    void handleExtPacket(std::uint8_t opcode, const std::string& payload);
    void requestFile();
    void onFileName();
    void onFileStatus(const PartBits& parts, bool complete);
    void onHashSet(const std::string& payload);
    void requestUpload();
    void onQueueRank(std::uint16_t rank);
    void onAcceptUpload();
    void onOutOfParts();
    void onSources(const std::string& payload, bool second);
    void requestBlocks();
    void receiveData(std::int64_t start, std::int64_t end, std::string_view bytes);
    void receiveCompressed(std::int64_t start, std::string_view packed);
    void blockDone(Block block);
    void releaseRequests();
    bool taskDownloading() const;
    // Whether the download limits let more data in now.
    bool mayReceive(std::int64_t now);
    void connectBackOff();
    void onDisconnected(const std::shared_ptr<Connection>& connection, const std::string& reason);
};

}  // namespace quarn::ed2k
