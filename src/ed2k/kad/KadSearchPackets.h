#pragma once

// Payloads of the Kad2 messages that carry searches and publications, and the
// reading of a published source. Writers throw ProtocolError; parsers give
// false, their output untouched, and never throw. Pure functions: safe on any
// thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ed2k/Link.h"
#include "ed2k/Wire.h"

namespace quarn::ed2k {

// One entry of a search response, or the source of a publication.
struct KadSearchEntry {
    std::string id;         // 16 bytes, Kad byte order
    std::vector<Tag> tags;  // at most 255
};

struct KadSourceSearchRequest {
    std::string target;
    std::uint16_t startPosition = 0;
    std::uint64_t fileSize = 0;
};

struct KadSearchResponse {
    std::string senderId;
    std::string target;
    std::vector<KadSearchEntry> entries;
};

struct KadPublishSourceRequest {
    std::string target;
    KadSearchEntry source;
};

// A published source. Addresses come out in dotted text or, for the server,
// in the eD2k form (first octet in the lowest byte).
struct KadSource {
    Endpoint endpoint;  // host and TCP port, crypt options, user hash (eD2k byte order)
    std::uint16_t udpPort = 0;
    std::uint8_t type = 0;
    std::uint32_t serverAddress = 0;
    std::uint16_t serverPort = 0;
    std::string buddyHash;  // 16 bytes or empty
};

// Throws "Truncated ED2K data." or "Bad Kad search tags.".
KadSearchEntry readKadSearchEntry(std::string_view data, std::uint64_t& cursor);
std::string writeKadSearchEntry(const KadSearchEntry& entry);

std::string makeKadKeywordSearchRequest(std::string_view target, std::uint16_t startPosition);
std::string makeKadSourceSearchRequest(std::string_view target, std::uint16_t startPosition,
                                       std::uint64_t fileSize);
bool parseKadSourceSearchRequest(std::string_view payload, KadSourceSearchRequest& out);

std::string makeKadSearchResponse(std::string_view senderId, std::string_view target,
                                  const std::vector<KadSearchEntry>& entries);
bool parseKadSearchResponse(std::string_view payload, KadSearchResponse& out);

// `self` with an empty host publishes no address: receivers take the one the
// datagram came from, which cannot be made to name somebody else.
std::string makeKadPublishSourceRequest(std::string_view target, const Endpoint& self,
                                        std::string_view sourceId, std::uint64_t fileSize,
                                        std::uint16_t udpPort, std::uint16_t cryptOptions);
bool parseKadPublishSourceRequest(std::string_view payload, KadPublishSourceRequest& out);

std::optional<KadSource> kadSourceFromEntry(const KadSearchEntry& entry);
// The endpoint of a directly reachable source (types 0, 1 and 4).
std::optional<Endpoint> kadSourceEndpoint(const KadSearchEntry& entry);
std::vector<KadSource> kadSources(const KadSearchResponse& response);

}  // namespace quarn::ed2k
