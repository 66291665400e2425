#include "support/KadTap.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "ed2k/kad/KadMessages.h"
#include "ed2k/kad/KadObfuscation.h"

namespace quarn::test {

KadTap::KadTap(const BridgedNetwork& network, std::size_t member, const ed2k::KadContact& node)
    : node_(node) {
    network.insideBridge([&] {
        // Bound to one protocol, a packet socket misses what the bridge sends
        // out of its ports: all protocols, sorted here.
        fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
        if (fd_ < 0) return;
        // An 8 MiB receive queue, forced past the usual system cap, so bursts are less likely to
        // be dropped.
        int size = 8 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        sockaddr_ll link{};
        link.sll_family = AF_PACKET;
        link.sll_protocol = htons(ETH_P_ALL);
        // if_nametoindex gives 0 for an unknown link name, caught by the test below.
        link.sll_ifindex = static_cast<int>(::if_nametoindex(BridgedNetwork::link(member).c_str()));
        // On failure fd_ is -1, open() is false and no reader thread starts.
        if (link.sll_ifindex == 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&link), sizeof link) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    });
    if (fd_ >= 0) reader_ = std::thread([this] { read(); });
}

KadTap::~KadTap() {
    // The reader sees this within one 50 ms poll; the socket is closed only after the join, so the
    // reader never uses a closed descriptor.
    running_ = false;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
}

std::vector<KadTap::Datagram> KadTap::datagrams() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

std::uint64_t KadTap::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void KadTap::read() {
    char buffer[65536];
    while (running_) {
        pollfd waiting{fd_, POLLIN, 0};
        // A timeout or error just loops back to check running_.
        if (::poll(&waiting, 1, 50) != 1) continue;
        // Non-blocking, so this drains every queued frame until recvfrom returns -1.
        for (;;) {
            sockaddr_ll from{};
            socklen_t length = sizeof from;
            const ssize_t n =
                ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0) break;
            // SOCK_DGRAM strips the link header, so the buffer begins at the IP header; non-IPv4
            // frames are skipped.
            if (from.sll_protocol == htons(ETH_P_IP))
                take(std::string_view(buffer, static_cast<std::size_t>(n)), std::chrono::steady_clock::now());
        }
        tpacket_stats stats{};
        socklen_t size = sizeof stats;
        // Reading the figures resets them.
        if (::getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &stats, &size) == 0 && stats.tp_drops > 0) {
            std::lock_guard lock(mutex_);
            dropped_ += stats.tp_drops;
        }
    }
}

void KadTap::take(std::string_view packet, std::chrono::steady_clock::time_point at) {
    if (packet.size() < sizeof(iphdr)) return;
    iphdr ip;
    std::memcpy(&ip, packet.data(), sizeof ip);
    // ihl counts 32-bit words: ihl 5 gives a 20-byte header.
    const std::size_t header = ip.ihl * 4u;
    if (ip.protocol != IPPROTO_UDP || packet.size() < header + sizeof(udphdr)) return;
    udphdr udp;
    std::memcpy(&udp, packet.data() + header, sizeof udp);
    char to[INET_ADDRSTRLEN] = {};
    char from[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &ip.daddr, to, sizeof to);
    ::inet_ntop(AF_INET, &ip.saddr, from, sizeof from);
    Datagram seen;
    seen.at = at;
    // Direction comes from address and port; datagrams between other hosts are not recorded.
    if (to == node_.address && ntohs(udp.dest) == node_.udpPort) {
        seen.toNode = true;
        seen.peer = from;
        seen.peerPort = ntohs(udp.source);
    } else if (from == node_.address && ntohs(udp.source) == node_.udpPort) {
        seen.peer = to;
        seen.peerPort = ntohs(udp.dest);
    } else {
        return;
    }
    // The payload length comes from the captured frame, not from the UDP length field.
    const std::string_view datagram = packet.substr(header + sizeof udp);
    if (datagram.size() < 2) return;
    const auto first = static_cast<std::uint8_t>(datagram[0]);
    // Both plain and packed Kad put the opcode in the second byte.
    if (first == ed2k::kadProtocol || first == ed2k::kadPackedProtocol) {
        seen.opcode = static_cast<std::uint8_t>(datagram[1]);
    } else if (seen.toNode) {
        if (auto plain = ed2k::deobfuscateWithId(datagram, node_.id); plain && plain->datagram.size() >= 2) {
            seen.opcode = static_cast<std::uint8_t>(plain->datagram[1]);
            seen.receiverKey = plain->receiverKey;
            // A zero sender key is not kept, so an earlier key for that peer stays.
            if (plain->senderKey != 0) keys_[seen.peer] = plain->senderKey;
        }
    } else if (auto key = keys_.find(seen.peer); key != keys_.end()) {
        if (auto plain = ed2k::deobfuscateWithVerifyKey(datagram, key->second);
            plain && plain->datagram.size() >= 2) {
            seen.opcode = static_cast<std::uint8_t>(plain->datagram[1]);
            seen.receiverKey = plain->receiverKey;
        }
    }
    // Only seen_ is shared with other threads; keys_ is used by the reader alone and needs no
    // lock.
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(seen));
}

}  // namespace quarn::test
