#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ed2k/PeerMessages.h"
#include "ed2k/Wire.h"
#include "support/LoopbackSocket.h"

namespace quarn::ed2k {

// Plain eD2k packets framed by hand (protocol byte, 32-bit length with the
// opcode, opcode, payload) over a blocking socket whose reads give up after
// a generous bound, so a silent peer fails the test instead of hanging it.
class RawPeerConnection {
public:
    explicit RawPeerConnection(unsigned short port) : fd_(test::connectLoopback(port, 30)) {
        if (fd_ < 0) throw std::runtime_error("connect failed");
    }
    ~RawPeerConnection() {
        if (fd_ >= 0) close(fd_);
    }
    // Takes over a connected socket, such as one the program opened to us.
    struct Adopt {};
    RawPeerConnection(Adopt, int fd) : fd_(fd) {}
    RawPeerConnection(const RawPeerConnection&) = delete;
    RawPeerConnection& operator=(const RawPeerConnection&) = delete;

    void send(std::uint8_t protocol, std::uint8_t opcode, const std::string& payload) {
        std::string packet = std::string(1, static_cast<char>(protocol)) +
                             le32(static_cast<std::uint32_t>(payload.size() + 1)) +
                             std::string(1, static_cast<char>(opcode)) + payload;
        if (::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(packet.size())) {
            throw std::runtime_error("send failed");
        }
    }
    struct Packet {
        std::uint8_t protocol;
        std::uint8_t opcode;
        std::string payload;
    };
    // The next packet; a packed one is inflated first.
    Packet next() {
        std::string header = read(6);
        Packet packet{static_cast<std::uint8_t>(header[0]), static_cast<std::uint8_t>(header[5]),
                      read(loadLe32(std::string_view(header).substr(1)) - 1)};
        if (packet.protocol == 0xD4) {
            std::string inflated;
            if (!inflateLimited(inflated, packet.payload, 1 << 20))
                throw std::runtime_error("bad packed packet");
            packet.payload = std::move(inflated);
            packet.protocol = 0xC5;
        }
        return packet;
    }
    // Packets until one with this protocol and opcode. A "file not found"
    // ends the wait with no value.
    std::optional<std::string> receive(std::uint8_t protocol, std::uint8_t opcode) {
        for (;;) {
            Packet packet = next();
            if (packet.protocol == protocol && packet.opcode == opcode) return std::move(packet.payload);
            if (packet.protocol == 0xE3 && packet.opcode == 0x48) return std::nullopt;
        }
    }

private:
    std::string read(std::size_t count) {
        std::string out(count, '\0');
        for (std::size_t done = 0; done < count;) {
            ssize_t n = recv(fd_, out.data() + done, count - done, 0);
            if (n <= 0) throw std::runtime_error("connection ended");
            done += static_cast<std::size_t>(n);
        }
        return out;
    }

    int fd_;
};

}  // namespace quarn::ed2k
