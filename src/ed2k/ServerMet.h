#pragma once

// server.met files: the saved list of eD2k servers. Pure functions.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ed2k/Link.h"

namespace quarn::ed2k {

struct ServerInfo {
    Endpoint endpoint;
    std::string name;
    std::string description;
    std::uint32_t users = 0;
    std::uint32_t files = 0;
    std::uint32_t maxUsers = 0;
    std::uint32_t softFiles = 0;
    std::uint32_t hardFiles = 0;
    std::uint32_t udpFlags = 0;
    std::uint32_t lowIdUsers = 0;
    std::uint16_t udpObfuscationPort = 0;
    std::uint16_t tcpObfuscationPort = 0;
    std::uint32_t udpKey = 0;
};

// Throws "Truncated ED2K data." when the entries run past the end.
std::vector<ServerInfo> readServerMet(std::string_view bytes);

}  // namespace quarn::ed2k
