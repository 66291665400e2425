/*
 * Names the one-byte opcodes of the eD2k client-to-client messages. An opcode alone does not name
 * a message: 0x01 is both the plain hello and the extended eMule info, and in the extended
 * protocol 0x92 and 0x93 each belong to one datagram and one stream message. A dispatcher must
 * therefore pair each value with the protocol byte, and in the extended protocol with the
 * transport the message came on.
 */
#pragma once

// Opcodes of the messages two eD2k clients exchange: plain protocol (0xE3)
// first, then the extended one (0xC5) and its UDP datagrams.

#include <cstdint>

namespace quarn::ed2k {

inline constexpr std::uint8_t kOpHello = 0x01;
inline constexpr std::uint8_t kOpHelloAnswer = 0x4C;
// Same value as kOpHello; only the extended protocol byte tells them apart.
inline constexpr std::uint8_t kOpEmuleInfo = 0x01;
inline constexpr std::uint8_t kOpEmuleInfoAnswer = 0x02;
inline constexpr std::uint8_t kOpSendingPart = 0x46;
inline constexpr std::uint8_t kOpRequestParts = 0x47;
inline constexpr std::uint8_t kOpFileNotFound = 0x48;
inline constexpr std::uint8_t kOpStatusRequest = 0x4F;
inline constexpr std::uint8_t kOpFileStatus = 0x50;
inline constexpr std::uint8_t kOpHashSetRequest = 0x51;
inline constexpr std::uint8_t kOpHashSetAnswer = 0x52;
inline constexpr std::uint8_t kOpStartUpload = 0x54;
inline constexpr std::uint8_t kOpAcceptUpload = 0x55;
inline constexpr std::uint8_t kOpCancelTransfer = 0x56;
inline constexpr std::uint8_t kOpOutOfParts = 0x57;
inline constexpr std::uint8_t kOpFileName = 0x58;
inline constexpr std::uint8_t kOpFileNameAnswer = 0x59;
inline constexpr std::uint8_t kOpQueueRank = 0x5C;
// Extended protocol (0xC5).
inline constexpr std::uint8_t kOpCompressedPart = 0x40;
inline constexpr std::uint8_t kOpQueueRanking = 0x60;
inline constexpr std::uint8_t kOpRequestSources = 0x81;
inline constexpr std::uint8_t kOpAnswerSources = 0x82;
inline constexpr std::uint8_t kOpRequestSources2 = 0x83;
inline constexpr std::uint8_t kOpAnswerSources2 = 0x84;
inline constexpr std::uint8_t kOpReaskPing = 0x90;
inline constexpr std::uint8_t kOpReaskAck = 0x91;
// Equal to kOpMultipacket, and kOpQueueFull equals kOpMultipacketAnswer, so these pairs are told
// apart only by transport.
inline constexpr std::uint8_t kOpUdpFileNotFound = 0x92;
inline constexpr std::uint8_t kOpQueueFull = 0x93;
inline constexpr std::uint8_t kOpMultipacket = 0x92;
inline constexpr std::uint8_t kOpMultipacketAnswer = 0x93;
inline constexpr std::uint8_t kOpAichFileHashRequest = 0x9E;
// The wide opcodes are the counterparts of the plain part opcodes; requestPartsPayload picks
// between them through its `wide` flag.
inline constexpr std::uint8_t kOpCompressedPartWide = 0xA1;
inline constexpr std::uint8_t kOpSendingPartWide = 0xA2;
inline constexpr std::uint8_t kOpRequestPartsWide = 0xA3;
inline constexpr std::uint8_t kOpMultipacketExt = 0xA4;
inline constexpr std::uint8_t kOpFirewallAck = 0xA8;

}  // namespace quarn::ed2k
