#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ed2k/PeerMessages.h"

namespace quarn::test {

// How a scripted eD2k peer answers a downloader.
struct PeerScript {
    // Answers the file request with one multipacket answer.
    bool multipacket = false;
    // Classic answers: the file status before the file name, or no status.
    bool statusFirst = false;
    bool nameOnly = false;
    // Part bits announced; empty for the whole file.
    ed2k::PartBits parts;
    // Sends each requested block as one zlib stream.
    bool packed = false;
    std::size_t chunk = 10240;
    // Answers the upload request with this rank and never grants a slot.
    std::optional<std::uint16_t> queueRank;
    // Answers the file request with "file not found".
    bool noFile = false;
    // Closes the connection once this many data bytes were sent.
    std::int64_t closeAfter = -1;
    // Sends a stretch of the file nobody asked for before each block.
    bool unasked = false;
    // Sends a part whose range is longer than its data.
    bool badRange = false;
    // Ends the slot once this many blocks were sent.
    std::int64_t outOfPartsAfter = -1;
    // Sources handed out when asked (source exchange version 4 answers).
    std::vector<ed2k::SourceEntry> sources;
    std::uint8_t udpVersion = 0;
    std::uint16_t udpPort = 0;
    // The user hash its hello announces; peers with one hash are one peer.
    std::string userHash = std::string(16, 'P');
    // The client ID its hello announces; 1 is what a client firewalled in
    // Kad without a server announces.
    std::uint32_t clientId = 0x0100007F;
};

// An eD2k peer on a free loopback port that holds one file and answers a
// downloader by its script; it records what it was sent.
class ScriptedPeer {
public:
    ScriptedPeer(boost::asio::io_context& io, std::string file, std::string hash,
                 std::vector<std::string> partHashes, PeerScript script);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    std::uint16_t port() const;
    PeerScript& script();
    // (protocol, opcode) of every packet received, in order.
    const std::vector<std::pair<std::uint8_t, std::uint8_t>>& received() const;
    bool receivedAny(std::uint8_t protocol, std::uint8_t opcode) const;
    std::size_t connections() const;
    // The last connection was closed by the downloader.
    bool closedByOther() const;
    std::int64_t dataSent() const;
    // Sends a raw packet on the open connection.
    void send(std::uint8_t protocol, std::uint8_t opcode, const std::string& payload);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quarn::test
