#pragma once

// Payloads of the TCP messages and UDP datagrams that two eD2k clients
// exchange, with their builders and parsers. Pure functions: no I/O, no state.
// Parsers return false for a payload that breaks their rules and throw
// "Truncated ED2K data." only when a count-driven read runs past the end.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ed2k/Link.h"

namespace quarn::ed2k {

// One flag per part in part order; empty stands for the complete file.
using PartBits = std::vector<bool>;
using ByteRanges = std::vector<std::pair<std::int64_t, std::int64_t>>;

// What a client announces about itself in its hello and eMule info.
struct Capabilities {
    // This program's own values; the sender fills in `udpPort`.
    Capabilities();
    // All zero: what a peer is taken to support until its hello arrives.
    static Capabilities unknown();

    std::string userHash;
    std::uint8_t emuleVersion = 0;
    std::uint8_t protocolVersion = 0;
    std::uint16_t udpPort = 0;
    std::uint8_t aichVersion = 0;
    std::uint8_t unicode = 0;
    std::uint8_t udpVersion = 0;
    std::uint8_t compressionVersion = 0;
    std::uint8_t secureIdent = 0;
    std::uint8_t sourceExchangeVersion = 0;
    std::uint8_t extendedRequestsVersion = 0;
    bool multipacket = false;
    std::uint8_t kadVersion = 0;
    bool largeFiles = false;
    bool extMultipacket = false;
    bool sourceExchange2 = false;
    bool cryptSupported = false;
    bool cryptRequested = false;
    bool cryptRequired = false;
    bool directCallback = false;

private:
    struct Zero {};
    explicit Capabilities(Zero) {}
};

std::uint32_t packMiscOptions1(const Capabilities& caps);
std::uint32_t packMiscOptions2(const Capabilities& caps);
void unpackMiscOptions1(Capabilities& caps, std::uint32_t value);
void unpackMiscOptions2(Capabilities& caps, std::uint32_t value);

struct SourceEntry {
    Endpoint client;
    Endpoint server;
    std::string userHash;
    std::uint8_t cryptOptions = 0;
};

struct SourceAnswer {
    std::uint8_t version = 0;
    std::vector<SourceEntry> entries;
};

struct MultipacketAnswer {
    bool hasName = false;
    std::string name;
    bool hasStatus = false;
    PartBits parts;
    bool complete = false;
    bool hasAichHash = false;
    std::string aichHash;
};

struct ReaskPing {
    std::string hash;
    PartBits parts;
    std::uint16_t sources = 0;
    bool hasSources = false;
};

struct ReaskAck {
    PartBits parts;
    std::uint16_t rank = 0;
};

// Throws "Bad ED2K hash length." unless the hash holds 16 bytes.
void requireHash(std::string_view hash);

std::string helloPayload(std::string_view userHash, std::uint32_t clientId, std::uint16_t tcpPort,
                         const Endpoint& server, std::string_view name, const Capabilities& caps,
                         bool withHashSize);
std::string emuleInfoPayload(const Capabilities& caps);
std::string fileStatusPayload(std::string_view hash, const PartBits& parts);
void appendFileStatus(std::string& out, const PartBits& parts);
std::string hashSetPayload(std::string_view hash, const std::vector<std::string>& partHashes);
// The download passes its hash and its link's name.
std::string fileNameAnswerPayload(std::string_view hash, std::string_view name);
std::string requestPartsPayload(std::string_view hash, const ByteRanges& ranges, bool wide);
// Opcode 0 and no payload when the peer exchanges no sources.
std::pair<std::uint8_t, std::string> sourceRequestFor(const Capabilities& caps, std::string_view hash);
std::string sourceRequest2Payload(std::string_view hash);
std::string multipacketRequest(std::string_view hash, std::int64_t fileSize, const PartBits& ownParts,
                               const Capabilities& caps, bool wide);
std::string sourceAnswerPayload(std::string_view hash, std::uint8_t version,
                                const std::vector<SourceEntry>& entries);
std::string sourceAnswer2Payload(std::string_view hash, std::uint8_t version,
                                 const std::vector<SourceEntry>& entries);
std::string reaskPingPayload(std::string_view hash, const PartBits& ownParts, std::uint16_t sources,
                             bool withStatus);
std::string reaskAckPayload(const PartBits& ownParts, std::uint16_t rank);

// `offset` is 1 for a hello (the hash size byte), 0 for a hello answer.
bool parseHello(Capabilities& caps, std::string_view payload, std::size_t offset);
bool parseEmuleInfo(Capabilities& caps, std::string_view payload);
bool readFileStatus(PartBits& parts, std::string_view payload, std::uint64_t& cursor);
bool parseFileStatusAnswer(PartBits& parts, std::string_view payload, std::string_view expectedHash);
bool parseHashSetAnswer(std::vector<std::string>& partHashes, std::string_view payload,
                        std::string_view expectedHash);
bool parseQueueRank(std::uint16_t& rank, std::string_view payload);
bool parseMultipacketAnswer(MultipacketAnswer& answer, std::string_view payload,
                            std::string_view expectedHash);
bool parseSourceAnswer(SourceAnswer& answer, std::string_view payload, std::string_view expectedHash,
                       std::uint8_t version);
bool parseSourceAnswer2(SourceAnswer& answer, std::string_view payload, std::string_view expectedHash);
bool parseReaskPing(ReaskPing& ping, std::string_view payload);
bool parseReaskAck(ReaskAck& ack, std::string_view payload);

// One zlib stream inflated into at most `limit` bytes; false (and `out`
// empty) unless the stream ended, used all input and produced something.
bool inflateLimited(std::string& out, std::string_view in, std::size_t limit);
// True, with `out` the compressed bytes, only when they are fewer than `in`.
bool compressIfSmaller(std::string& out, std::string_view in);

}  // namespace quarn::ed2k
