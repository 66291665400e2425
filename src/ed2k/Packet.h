#pragma once

#include <cstdint>
#include <string>

namespace quarn::ed2k {

// Protocol bytes of a TCP frame. A packed frame is delivered inflated and
// marked as an extension packet, so readers never see `protocolPacked`.
inline constexpr std::uint8_t protocolEd2k = 0xE3;
inline constexpr std::uint8_t protocolEmule = 0xC5;
inline constexpr std::uint8_t protocolPacked = 0xD4;

// The largest frame length field accepted (opcode and payload), and the most a
// packed payload may inflate to.
inline constexpr std::uint32_t maxPacketLength = 0x800001;
inline constexpr std::size_t maxInflatedPayload = 2 * 1024 * 1024;

struct Packet {
    std::uint8_t protocol = protocolEd2k;
    std::uint8_t opcode = 0;
    std::string payload;
};

}  // namespace quarn::ed2k
