#pragma once

// A Kad peer for node tests: a plain UDP socket on an address of its own
// that talks to a node on 127.0.0.1 in process, or at `nodeAddress`.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ed2k/kad/KadId.h"
#include "ed2k/kad/KadMessages.h"
#include "ed2k/kad/KadObfuscation.h"

namespace quarn::test {

class KadPeer {
public:
    explicit KadPeer(const std::string& address, std::string nodeAddress = "127.0.0.1")
        : address_(address), nodeAddress_(std::move(nodeAddress)), id_(ed2k::randomKadId()) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        socklen_t size = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
        port_ = ntohs(local.sin_port);
    }
    ~KadPeer() { ::close(fd_); }

    void send(std::uint16_t port, const std::string& datagram) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, nodeAddress_.c_str(), &to.sin_addr);
        ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    // `datagram` wrapped with the verify key the node handed this peer, as a
    // Kad node proves that it is at its address; without a key given, the
    // one learned from what the node sent (none yet: sent plain).
    // `ownKey`: the key this peer hands the node in turn.
    void sendProven(std::uint16_t port, const std::string& datagram, std::uint32_t key = 0,
                    std::uint32_t ownKey = 0) {
        if (key == 0) key = nodeKey_;
        send(port, key == 0 ? datagram : ed2k::obfuscateForVerifyKey(datagram, key, ownKey, ++keyPart_));
    }

    // `datagram` keyed by the node's id, handing the node `ownKey`, as a Kad
    // node sends before it knows the key the node gave its address.
    void sendKeyed(std::uint16_t port, const std::string& datagram, const std::string& nodeId,
                   std::uint32_t ownKey) {
        send(port, ed2k::obfuscateForId(datagram, nodeId, ++keyPart_, 0, ownKey));
    }

    // Hands a datagram back: the next `collect` gives it first.
    void putBack(std::string datagram) { backlog_.push_back(std::move(datagram)); }

    // Everything that arrives while the loop runs for a short while, made plain.
    std::vector<std::string> collect(boost::asio::io_context& io, std::uint32_t verifyKey = 0) {
        std::vector<std::string> out = std::move(backlog_);
        backlog_.clear();
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (std::chrono::steady_clock::now() < end) {
            io.poll();
            io.restart();
            char buffer[70000];
            const auto n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) {
                ::usleep(2000);
                continue;
            }
            std::string bytes(buffer, static_cast<std::size_t>(n));
            const auto first = static_cast<std::uint8_t>(bytes[0]);
            if (first == ed2k::kadProtocol) {
                out.push_back(bytes);
            } else if (auto plain = ed2k::deobfuscateWithId(bytes, id_)) {
                if (plain->senderKey != 0) nodeKey_ = plain->senderKey;
                presented(*plain);
                out.push_back(plain->datagram);
            } else if (auto keyed = ed2k::deobfuscateWithVerifyKey(bytes, verifyKey)) {
                if (keyed->senderKey != 0) nodeKey_ = keyed->senderKey;
                presented(*keyed);
                out.push_back(keyed->datagram);
            } else {
                out.push_back("undecodable");
            }
        }
        return out;
    }

    // Reads what has arrived, without waiting; true when a plain datagram
    // of that opcode was among it.
    bool receiveNow(std::uint8_t opcode) {
        bool found = false;
        char buffer[70000];
        for (;;) {
            const auto n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) return found;
            found = found || (n >= 2 && static_cast<std::uint8_t>(buffer[0]) == ed2k::kadProtocol &&
                              static_cast<std::uint8_t>(buffer[1]) == opcode);
        }
    }

    const std::string& address() const { return address_; }
    const std::string& id() const { return id_; }
    std::uint16_t port() const { return port_; }
    // The verify key the node handed this peer in its last obfuscated datagram; 0 before one came.
    std::uint32_t nodeKey() const { return nodeKey_; }
    // The key the node presented to this peer in its last obfuscated datagram of that opcode.
    std::uint32_t keyPresented(std::uint8_t opcode) const {
        auto it = keysPresented_.find(opcode);
        return it == keysPresented_.end() ? 0 : it->second;
    }

private:
    void presented(const ed2k::KadPlainDatagram& plain) {
        if (plain.datagram.size() >= 2)
            keysPresented_[static_cast<std::uint8_t>(plain.datagram[1])] = plain.receiverKey;
    }

    std::string address_;
    std::string nodeAddress_;
    std::string id_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::uint32_t nodeKey_ = 0;
    std::map<std::uint8_t, std::uint32_t> keysPresented_;
    std::vector<std::string> backlog_;
    std::uint16_t keyPart_ = 0;
};

}  // namespace quarn::test
