#pragma once

// ed2k links and host:port endpoints. Pure functions: safe on any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ed2k/ProtocolError.h"

namespace quarn::ed2k {

// A server, source or router address.
struct Endpoint {
    std::string host;  // dotted IPv4 or a host name
    std::uint16_t port = 0;
    std::uint16_t cryptOptions = 0;
    std::string userHash;  // empty or 16 raw bytes

    bool operator==(const Endpoint&) const = default;
};

struct Link {
    enum class Kind : std::uint32_t { File = 0, Server = 1, ServerList = 2, NodeList = 3, Search = 4 };

    Kind kind = Kind::File;
    std::string name;  // file name, or the search keyword
    std::uint64_t size = 0;
    std::string hash;  // 16 raw bytes
    std::vector<std::string> partHashes;
    std::string aichRoot;  // empty or 20 raw bytes
    std::vector<Endpoint> sources;
    Endpoint server;
    std::string url;
};

bool isLink(std::string_view text);
Link parseLink(std::string_view text);
std::string formatFileLink(const Link& link);
Endpoint parseEndpoint(std::string_view text);
std::uint16_t parsePort(std::string_view text);
// Exactly 32 hex digits into 16 raw bytes.
std::string parseHash(std::string_view text);

}  // namespace quarn::ed2k
