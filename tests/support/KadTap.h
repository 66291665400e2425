#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ed2k/kad/KadContact.h"
#include "support/NetworkNamespace.h"

namespace quarn::test {

// Watches, from the bridge, the Kad datagrams one member's node sends and
// receives, from a thread of its own, and reads the opcode of those it can.
// Requests to the node come obfuscated with its id, which the test chose;
// each carries the verify key its sender hands the node, and the node's
// answers to that sender are obfuscated with that key. Without a packet
// capture library: a packet socket on the member's link into the bridge.
class KadTap {
public:
    struct Datagram {
        std::chrono::steady_clock::time_point at;
        bool toNode = false;
        std::string peer;  // the other end's address
        std::uint16_t peerPort = 0;
        // Unknown for datagrams keyed otherwise, such as a peer's answers to
        // the node, keyed by the node's own verify key.
        std::optional<std::uint8_t> opcode;
        // The verify key the sender presented for the receiver: 0 for none
        // or one the tap could not read.
        std::uint32_t receiverKey = 0;
    };

    KadTap(const BridgedNetwork& network, std::size_t member, const ed2k::KadContact& node);
    ~KadTap();
    KadTap(const KadTap&) = delete;
    KadTap& operator=(const KadTap&) = delete;

    bool open() const { return fd_ >= 0; }
    // Everything seen so far, oldest first.
    std::vector<Datagram> datagrams() const;
    // Frames the kernel dropped because the tap read too slowly: while it is
    // 0, nothing the node sent or received went unseen.
    std::uint64_t dropped() const;

private:
    void read();
    void take(std::string_view packet, std::chrono::steady_clock::time_point at);

    ed2k::KadContact node_;
    int fd_ = -1;
    std::atomic<bool> running_{true};
    mutable std::mutex mutex_;
    std::vector<Datagram> seen_;
    std::uint64_t dropped_ = 0;
    // The verify key each peer last handed the node; the reader's alone.
    std::map<std::string, std::uint32_t> keys_;
    std::thread reader_;
};

}  // namespace quarn::test
