#pragma once

// Payloads of the Kad2 messages that carry contacts, hellos, firewall checks
// and publish answers. The framing (protocol byte, opcode) is `makeDatagram`'s.
// Writers throw ProtocolError; parsers give nothing for a payload they refuse
// and never throw. Pure functions: safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ed2k/kad/KadContact.h"

namespace quarn::ed2k {

inline constexpr std::uint8_t kadProtocol = 0xE4;
inline constexpr std::uint8_t kadPackedProtocol = 0xE5;
inline constexpr std::uint8_t kadVersion = 8;

namespace kadOpcode {
inline constexpr std::uint8_t bootstrapRequest = 0x01;
inline constexpr std::uint8_t bootstrapResponse = 0x09;
inline constexpr std::uint8_t helloRequest = 0x11;
inline constexpr std::uint8_t helloResponse = 0x19;
inline constexpr std::uint8_t kademliaRequest = 0x21;
inline constexpr std::uint8_t helloAck = 0x22;
inline constexpr std::uint8_t kademliaResponse = 0x29;
inline constexpr std::uint8_t keywordSearchRequest = 0x33;
inline constexpr std::uint8_t sourceSearchRequest = 0x34;
inline constexpr std::uint8_t searchResponse = 0x3B;
inline constexpr std::uint8_t publishSourceRequest = 0x44;
inline constexpr std::uint8_t publishResponse = 0x4B;
inline constexpr std::uint8_t firewallRequest = 0x53;
inline constexpr std::uint8_t firewallResponse = 0x58;
inline constexpr std::uint8_t firewallAck = 0x59;
inline constexpr std::uint8_t ping = 0x60;
inline constexpr std::uint8_t pong = 0x61;
}  // namespace kadOpcode

struct KadBootstrapResponse {
    std::string id;
    std::uint16_t tcpPort = 0;
    std::uint8_t version = 0;
    std::vector<KadContact> contacts;
};

struct KadHello {
    std::string id;
    std::uint16_t tcpPort = 0;
    std::uint8_t version = 0;
    bool ackRequested = false;
    bool tcpFirewalled = false;
    bool notRoutable = false;  // do not put the sender into a routing table
};

struct KadRequest {
    std::uint8_t type = 0;  // low five bits: contacts wanted
    std::string target;
    std::string receiver;
};

struct KadResponse {
    std::string target;
    std::vector<KadContact> contacts;
};

struct KadPublishResponse {
    std::string target;
    std::uint8_t load = 0;
};

struct KadFirewallRequest {
    std::uint16_t tcpPort = 0;
    std::string userHash;
    std::uint8_t options = 0;
};

std::string makeBootstrapResponse(std::string_view id, std::uint16_t tcpPort, std::uint8_t version,
                                  const std::vector<KadContact>& contacts);
std::optional<KadBootstrapResponse> parseBootstrapResponse(std::string_view payload);

std::string makeHello(std::string_view id, std::uint16_t tcpPort, std::uint8_t version, bool ackRequested,
                      bool tcpFirewalled, bool notRoutable);
std::optional<KadHello> parseHello(std::string_view payload);
std::string makeHelloAck(std::string_view id);

std::string makeKadRequest(std::uint8_t type, std::string_view target, std::string_view receiver);
std::optional<KadRequest> parseKadRequest(std::string_view payload);
std::string makeKadResponse(std::string_view target, const std::vector<KadContact>& contacts);
std::optional<KadResponse> parseKadResponse(std::string_view payload);

std::string makePublishResponse(std::string_view target, std::uint8_t load);
std::optional<KadPublishResponse> parsePublishResponse(std::string_view payload);

std::string makeFirewallRequest(std::uint16_t tcpPort, std::string_view userHash, std::uint8_t options);
std::optional<KadFirewallRequest> parseFirewallRequest(std::string_view payload);
// The requester's address as the answering node sees it, in dotted text.
std::string makeFirewallResponse(std::string_view address);
std::optional<std::string> parseFirewallResponse(std::string_view payload);

}  // namespace quarn::ed2k
