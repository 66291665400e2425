/*
 * Builds and parses the payloads of eD2k peer messages: hellos and eMule info with their
 * capability tags, file status bitfields, hash sets, part requests, multipacket requests and
 * answers, source exchange, queue ranks, reask pings and acks, and zlib compression. Capabilities
 * go over the wire partly as packed 32-bit words through packMiscOptions1 and packMiscOptions2 and
 * their unpacking pair, and partly as integer tags. Builders throw ProtocolError on values the
 * wire cannot carry. Parsers check lengths before they fill their output and report a malformed
 * payload by returning false; parseHashSetAnswer throws on a truncated list instead.
 */
#include "ed2k/PeerMessages.h"

#include <zlib.h>

#include <algorithm>

#include "ed2k/Wire.h"

namespace quarn::ed2k {
namespace {

// Cap on source exchange entries, applied both when building and when reading.
constexpr std::size_t kMaxSourceEntries = 500;
// The part count of a status bitfield travels as a 16-bit field.
constexpr std::size_t kMaxBitfieldParts = 0xFFFF;
// Inflated output starts this large and at most doubles per step.
constexpr std::size_t kFirstInflateChunk = 16 * 1024;

std::size_t bitfieldBytes(std::size_t parts) {
    // For example, 9 parts need 2 bytes.
    return (parts + 7) / 8;
}

// Part i at bit 1 << (i mod 8), or 0x80 >> (i mod 8) when highest first.
std::string packBits(const PartBits& parts, bool highestFirst) {
    // With parts {1,0,1}, lowest-first gives 0x05 and highest-first gives 0xA0.
    std::string out(bitfieldBytes(parts.size()), '\0');
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!parts[i]) continue;
        out[i / 8] = static_cast<char>(out[i / 8] | (highestFirst ? 0x80 >> (i % 8) : 1 << (i % 8)));
    }
    return out;
}

// bytes must hold bitfieldBytes(count) bytes; every caller checks this first.
PartBits unpackBits(std::string_view bytes, std::size_t count, bool highestFirst) {
    PartBits parts(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto byte = static_cast<unsigned char>(bytes[i / 8]);
        parts[i] = (byte & (highestFirst ? 0x80 >> (i % 8) : 1 << (i % 8))) != 0;
    }
    return parts;
}

std::size_t sourceEntrySize(std::uint8_t version) {
    // Version 1 entries hold two 6-byte addresses (12 bytes); versions 2 and 3 add the 16-byte
    // user hash (28); version 4 adds one crypt-options byte (29).
    return version == 1 ? 12 : version == 4 ? 29 : 28;
}

bool validSourceVersion(std::uint8_t version) {
    return version >= 1 && version <= 4;
}

void appendSourceEntries(std::string& out, std::uint8_t version, const std::vector<SourceEntry>& entries) {
    // Both checks run before anything is appended, so out is unchanged when they throw.
    if (!validSourceVersion(version)) throw ProtocolError("Bad ED2K source exchange version.");
    if (entries.size() > kMaxSourceEntries) throw ProtocolError("Too many ED2K source exchange entries.");
    out += le16(static_cast<std::uint16_t>(entries.size()));
    for (const auto& entry : entries) {
        out += writeAddress(entry.client);
        // A source learnt without a server has no server entry to give.
        out += entry.server.host.empty() ? std::string(6, '\0') : writeAddress(entry.server);
        if (version >= 2) {
            requireHash(entry.userHash);
            out += entry.userHash;
        }
        if (version >= 4) out += static_cast<char>(entry.cryptOptions);
    }
}

// The count and entries after the hash, at `version`.
bool readSourceEntries(SourceAnswer& answer, std::string_view payload, std::uint64_t cursor,
                       std::uint8_t version) {
    std::uint16_t count = readLe16(payload, cursor);
    if (count > kMaxSourceEntries) return false;
    // The rest of the payload must match the entries exactly: three version-4 entries need exactly
    // 87 bytes, and trailing bytes make the answer fail.
    if (payload.size() - cursor != count * sourceEntrySize(version)) return false;
    answer.version = version;
    answer.entries.clear();
    answer.entries.reserve(count);
    for (std::uint16_t i = 0; i < count; ++i) {
        SourceEntry entry;
        entry.client = readAddress(payload, cursor);
        entry.server = readAddress(payload, cursor);
        if (version >= 2) {
            entry.userHash = readBytes(payload, cursor, 16);
            // The hash and the crypt options are copied into the client endpoint too, so later
            // code can read them from there.
            entry.client.userHash = entry.userHash;
        }
        if (version >= 4) {
            entry.cryptOptions = readByte(payload, cursor);
            entry.client.cryptOptions = entry.cryptOptions;
        }
        answer.entries.push_back(std::move(entry));
    }
    return true;
}

void appendReaskStatus(std::string& out, const PartBits& parts) {
    // Reask acks pack the bitfield highest bit first, unlike appendFileStatus.
    if (parts.size() > kMaxBitfieldParts) throw ProtocolError("ED2K file status bitfield is too large.");
    out += le16(static_cast<std::uint16_t>(parts.size()));
    out += packBits(parts, true);
}

// The integer tags that hellos and eMule infos read alike.
void applySharedCapabilityTag(Capabilities& caps, const Tag& tag) {
    // Only integer tags reach this point; any id not listed is ignored.
    switch (tag.id) {
        case 0x21:
            caps.udpPort = static_cast<std::uint16_t>(tag.integer);
            break;
        case 0x22:
            caps.udpVersion = static_cast<std::uint8_t>(tag.integer);
            break;
        case 0xFA:
            unpackMiscOptions1(caps, static_cast<std::uint32_t>(tag.integer));
            break;
        case 0xFE:
            unpackMiscOptions2(caps, static_cast<std::uint32_t>(tag.integer));
            break;
        default:
            break;
    }
}

}  // namespace

Capabilities::Capabilities()
    : emuleVersion(0x3C),
      protocolVersion(1),
      aichVersion(1),
      unicode(1),
      compressionVersion(1),
      sourceExchangeVersion(3),
      extendedRequestsVersion(2),
      multipacket(true),
      kadVersion(8),
      largeFiles(true),
      extMultipacket(true),
      sourceExchange2(true),
      cryptSupported(true),
      cryptRequested(true) {}

Capabilities Capabilities::unknown() {
    return Capabilities(Zero{});
}

std::uint32_t packMiscOptions1(const Capabilities& c) {
    // Bit layout: aich 29-31, unicode 28, UDP version 24-27, compression 20-23, secure ident
    // 16-19, source exchange 12-15, extended requests 8-11, multipacket bit 1. The constructor
    // defaults, with udpVersion and secureIdent at zero, pack to 0x30103202.
    return static_cast<std::uint32_t>(c.aichVersion & 0x07) << 29 |
           static_cast<std::uint32_t>(c.unicode) << 28 |
           static_cast<std::uint32_t>(c.udpVersion & 0x0F) << 24 |
           static_cast<std::uint32_t>(c.compressionVersion & 0x0F) << 20 |
           static_cast<std::uint32_t>(c.secureIdent & 0x0F) << 16 |
           static_cast<std::uint32_t>(c.sourceExchangeVersion & 0x0F) << 12 |
           static_cast<std::uint32_t>(c.extendedRequestsVersion & 0x0F) << 8 |
           static_cast<std::uint32_t>(c.multipacket) * 2;
}

std::uint32_t packMiscOptions2(const Capabilities& c) {
    // Kad version in bits 0-3, then single flags in bits 4, 5, 7, 8, 9, 10 and 12; bits 6 and 11
    // stay clear.
    return static_cast<std::uint32_t>(c.kadVersion & 0x0F) | std::uint32_t{c.largeFiles} << 4 |
           std::uint32_t{c.extMultipacket} << 5 | std::uint32_t{c.cryptSupported} << 7 |
           std::uint32_t{c.cryptRequested} << 8 | std::uint32_t{c.cryptRequired} << 9 |
           std::uint32_t{c.sourceExchange2} << 10 | std::uint32_t{c.directCallback} << 12;
}

void unpackMiscOptions1(Capabilities& c, std::uint32_t v) {
    c.aichVersion = (v >> 29) & 0x07;
    c.unicode = (v >> 28) & 0x01;
    c.udpVersion = (v >> 24) & 0x0F;
    c.compressionVersion = (v >> 20) & 0x0F;
    c.secureIdent = (v >> 16) & 0x0F;
    c.sourceExchangeVersion = (v >> 12) & 0x0F;
    c.extendedRequestsVersion = (v >> 8) & 0x0F;
    c.multipacket = (v >> 1) & 0x01;
}

void unpackMiscOptions2(Capabilities& c, std::uint32_t v) {
    c.kadVersion = v & 0x0F;
    c.largeFiles = (v >> 4) & 0x01;
    c.extMultipacket = (v >> 5) & 0x01;
    c.cryptSupported = (v >> 7) & 0x01;
    // Requested needs bits 7 and 8 both set, and required needs bits 7, 8 and 9, so a value with
    // only bit 9 set (0x200) yields neither.
    c.cryptRequested = (v & 0x180) == 0x180;
    c.cryptRequired = (v & 0x380) == 0x380;
    c.sourceExchange2 = (v >> 10) & 0x01;
    c.directCallback = (v >> 12) & 0x01;
}

void requireHash(std::string_view hash) {
    if (hash.size() != 16) throw ProtocolError("Bad ED2K hash length.");
}

// Layout: an optional 0x10 hash-size byte, the 16-byte hash, a 4-byte ID, a 2-byte port, a tag
// count of 7 that must match the seven tags below, and then the server address or 6 zero bytes.
std::string helloPayload(std::string_view userHash, std::uint32_t clientId, std::uint16_t tcpPort,
                         const Endpoint& server, std::string_view name, const Capabilities& caps,
                         bool withHashSize) {
    requireHash(userHash);
    std::string out;
    if (withHashSize) out += '\x10';
    out += userHash;
    out += le32(clientId) + le16(tcpPort) + le32(7);
    out += stringTag(0x01, name);
    out += uint32Tag(0x11, 60);
    // Multiplying by 65537 puts the port in both 16-bit halves: port 4672 (0x1240) becomes
    // 0x12401240.
    out += uint32Tag(0xF9, std::uint32_t{caps.udpPort} * 65537u);
    out += uint32Tag(0xFB, 0x03060000);
    out += uint32Tag(0xFA, packMiscOptions1(caps));
    out += uint32Tag(0xFE, packMiscOptions2(caps));
    out += uint32Tag(0xEF, 1);
    out += !server.host.empty() && server.port != 0 ? writeAddress(server) : std::string(6, '\0');
    return out;
}

bool parseHello(Capabilities& caps, std::string_view payload, std::size_t offset) {
    // offset skips the hash-size byte when it is present; 28 bytes are fixed: 22 before the tag
    // list (hash, ID, port) and the 6-byte server address after it, which the tag slice leaves
    // out.
    if (payload.size() < offset + 28) return false;
    std::vector<Tag> tags;
    if (!parseTagList(tags, payload.substr(offset + 22, payload.size() - offset - 28))) return false;
    // Works on a copy, so caps changes only when the whole tag list has parsed.
    Capabilities read = caps;
    read.userHash = std::string(payload.substr(offset, 16));
    for (const auto& tag : tags) {
        if (tag.kind != Tag::Kind::Integer) continue;
        if (tag.id == 0xF9) {
            // The low 16 bits of the doubled port word from helloPayload are taken as the UDP
            // port.
            read.udpPort = static_cast<std::uint16_t>(tag.integer);
        } else {
            applySharedCapabilityTag(read, tag);
        }
    }
    caps = std::move(read);
    return true;
}

std::string emuleInfoPayload(const Capabilities& caps) {
    // Two version bytes, then a tag count of 9 that must match the nine tags appended.
    std::string out;
    out += static_cast<char>(caps.emuleVersion);
    out += static_cast<char>(caps.protocolVersion);
    out += le32(9);
    out += uint32Tag(0x20, caps.compressionVersion);
    out += uint32Tag(0x21, caps.udpPort);
    out += uint32Tag(0x22, caps.udpVersion);
    out += uint32Tag(0x23, caps.sourceExchangeVersion);
    out += uint32Tag(0x24, 0);
    out += uint32Tag(0x25, caps.extendedRequestsVersion);
    out += uint32Tag(0x26, 3);
    out += uint32Tag(0x27, caps.secureIdent & 3);
    out += stringTag(0x55, "tovrell");
    return out;
}

bool parseEmuleInfo(Capabilities& caps, std::string_view payload) {
    if (payload.size() < 6) return false;
    std::vector<Tag> tags;
    // Skips the two version bytes; the size check of 6 ensures at least a 4-byte tag count
    // remains.
    if (!parseTagList(tags, payload.substr(2))) return false;
    Capabilities read = caps;
    read.emuleVersion = static_cast<std::uint8_t>(payload[0]);
    read.protocolVersion = static_cast<std::uint8_t>(payload[1]);
    for (const auto& tag : tags) {
        if (tag.kind != Tag::Kind::Integer) continue;
        // These four tags keep only the low 8 bits; the tags passed to applySharedCapabilityTag
        // are read from the full integer.
        auto value = static_cast<std::uint8_t>(tag.integer);
        switch (tag.id) {
            case 0x20:
                read.compressionVersion = value;
                break;
            case 0x23:
                read.sourceExchangeVersion = value;
                break;
            case 0x25:
                read.extendedRequestsVersion = value;
                break;
            case 0x27:
                read.secureIdent = value & 3;
                break;
            default:
                applySharedCapabilityTag(read, tag);
                break;
        }
    }
    caps = std::move(read);
    return true;
}

void appendFileStatus(std::string& out, const PartBits& parts) {
    if (parts.size() > kMaxBitfieldParts) throw ProtocolError("ED2K file status bitfield is too large.");
    out += le16(static_cast<std::uint16_t>(parts.size()));
    out += packBits(parts, false);
}

std::string fileStatusPayload(std::string_view hash, const PartBits& parts) {
    requireHash(hash);
    std::string out(hash);
    appendFileStatus(out, parts);
    return out;
}

bool readFileStatus(PartBits& parts, std::string_view payload, std::uint64_t& cursor) {
    // cursor is compared with the size before the subtraction, so the subtraction cannot wrap;
    // cursor moves only on success.
    if (cursor > payload.size() || payload.size() - cursor < 2) return false;
    // A count of 0 needs no bitfield bytes and yields an empty bitfield.
    std::uint16_t count = loadLe16(payload.substr(cursor));
    std::size_t bytes = bitfieldBytes(count);
    if (payload.size() - cursor - 2 < bytes) return false;
    parts = unpackBits(payload.substr(cursor + 2, bytes), count, false);
    cursor += 2 + bytes;
    return true;
}

bool parseFileStatusAnswer(PartBits& parts, std::string_view payload, std::string_view expectedHash) {
    if (payload.size() < 16 || payload.substr(0, 16) != expectedHash) return false;
    std::uint64_t cursor = 16;
    PartBits read;
    // The status must end the payload exactly.
    if (!readFileStatus(read, payload, cursor) || cursor != payload.size()) return false;
    parts = std::move(read);
    return true;
}

std::string hashSetPayload(std::string_view hash, const std::vector<std::string>& partHashes) {
    requireHash(hash);
    if (partHashes.size() > 0xFFFF) throw ProtocolError("ED2K hash set is too large.");
    std::string out(hash);
    out += le16(static_cast<std::uint16_t>(partHashes.size()));
    for (const auto& partHash : partHashes) {
        requireHash(partHash);
        out += partHash;
    }
    return out;
}

bool parseHashSetAnswer(std::vector<std::string>& partHashes, std::string_view payload,
                        std::string_view expectedHash) {
    std::uint64_t cursor = 0;
    if (readBytes(payload, cursor, 16) != expectedHash) return false;
    std::uint16_t count = readLe16(payload, cursor);
    // Hashes past count * 16 bytes are ignored; a short list throws rather than returning false.
    if (payload.size() - cursor < std::uint64_t{count} * 16) throw ProtocolError("Truncated ED2K data.");
    partHashes.clear();
    partHashes.reserve(count);
    for (std::uint16_t i = 0; i < count; ++i) partHashes.push_back(readBytes(payload, cursor, 16));
    return true;
}

std::string fileNameAnswerPayload(std::string_view hash, std::string_view name) {
    requireHash(hash);
    // The name is cut to 65535 bytes so that its length fits the 16-bit field.
    name = name.substr(0, 0xFFFF);
    std::string out(hash);
    out += le16(static_cast<std::uint16_t>(name.size()));
    out += name;
    return out;
}

std::string requestPartsPayload(std::string_view hash, const ByteRanges& ranges, bool wide) {
    if (ranges.size() > 3) throw ProtocolError("Too many ED2K part ranges.");
    requireHash(hash);
    // Narrow offsets must fit in 32 bits; ranges are non-empty, since end must exceed start.
    std::int64_t limit = wide ? INT64_MAX : 0xFFFFFFFFLL;
    for (auto [start, end] : ranges) {
        if (start < 0 || start > limit || end < 0 || end <= start || end > limit) {
            throw ProtocolError("Bad ED2K part range.");
        }
    }
    auto put = [&](std::int64_t value) {
        return wide ? le64(static_cast<std::uint64_t>(value)) : le32(static_cast<std::uint32_t>(value));
    };
    std::string out(hash);
    // All three starts come first, then all three ends, with zeros in unused slots: 16 + 24 bytes
    // narrow, 16 + 48 wide.
    for (std::size_t i = 0; i < 3; ++i) out += put(i < ranges.size() ? ranges[i].first : 0);
    for (std::size_t i = 0; i < 3; ++i) out += put(i < ranges.size() ? ranges[i].second : 0);
    return out;
}

std::string sourceRequest2Payload(std::string_view hash) {
    requireHash(hash);
    // A version byte of 4 and two zero bytes come before the hash.
    return std::string("\x04", 1) + le16(0) + std::string(hash);
}

// Returns opcode 0 and an empty payload when the peer supports neither form of source request.
std::pair<std::uint8_t, std::string> sourceRequestFor(const Capabilities& caps, std::string_view hash) {
    if (caps.sourceExchange2) return {0x83, sourceRequest2Payload(hash)};
    if (caps.sourceExchangeVersion >= 2) {
        requireHash(hash);
        return {0x81, std::string(hash)};
    }
    return {0, {}};
}

std::string multipacketRequest(std::string_view hash, std::int64_t fileSize, const PartBits& ownParts,
                               const Capabilities& caps, bool wide) {
    if (fileSize < 0) throw ProtocolError("Bad ED2K multipacket file size.");
    requireHash(hash);
    std::string out(hash);
    if (wide) out += le64(static_cast<std::uint64_t>(fileSize));
    out += '\x58';
    if (caps.extendedRequestsVersion >= 1) appendFileStatus(out, ownParts);
    if (caps.extendedRequestsVersion >= 2) out += le16(0);
    // This sub-request is added only when the own file has at least two parts.
    if (ownParts.size() >= 2) out += '\x4F';
    if (caps.sourceExchange2) {
        out += std::string("\x83\x04", 2) + le16(0);
    } else if (caps.sourceExchangeVersion >= 2) {
        out += '\x81';
    }
    if (caps.aichVersion != 0) out += '\x9E';
    return out;
}

bool parseMultipacketAnswer(MultipacketAnswer& answer, std::string_view payload,
                            std::string_view expectedHash) {
    // Each entry starts with a one-byte id; any unknown id fails the whole answer, and answer is
    // assigned only after every entry has parsed.
    if (payload.size() < 16 || payload.substr(0, 16) != expectedHash) return false;
    MultipacketAnswer read;
    std::uint64_t cursor = 16;
    while (cursor < payload.size()) {
        switch (readByte(payload, cursor)) {
            case 0x50:
                if (!readFileStatus(read.parts, payload, cursor)) return false;
                read.hasStatus = true;
                // An empty status bitfield is taken as the peer having the complete file.
                read.complete = read.parts.empty();
                break;
            case 0x59:
                read.name = readBytes(payload, cursor, readLe16(payload, cursor));
                read.hasName = true;
                break;
            case 0x9D:
                // Checks the 20 bytes are there before reading them.
                if (payload.size() - cursor < 20) return false;
                read.aichHash = readBytes(payload, cursor, 20);
                read.hasAichHash = true;
                break;
            default:
                return false;
        }
    }
    answer = std::move(read);
    return true;
}

std::string sourceAnswerPayload(std::string_view hash, std::uint8_t version,
                                const std::vector<SourceEntry>& entries) {
    requireHash(hash);
    std::string out(hash);
    appendSourceEntries(out, version, entries);
    return out;
}

std::string sourceAnswer2Payload(std::string_view hash, std::uint8_t version,
                                 const std::vector<SourceEntry>& entries) {
    requireHash(hash);
    // Unlike the plain answer, the version byte comes before the hash.
    std::string out(1, static_cast<char>(version));
    out += hash;
    appendSourceEntries(out, version, entries);
    return out;
}

bool parseSourceAnswer(SourceAnswer& answer, std::string_view payload, std::string_view expectedHash,
                       std::uint8_t version) {
    // More than 17 bytes means at least the hash and the 2-byte count are present.
    if (!validSourceVersion(version) || payload.size() <= 17 || payload.substr(0, 16) != expectedHash)
        return false;
    return readSourceEntries(answer, payload, 16, version);
}

bool parseSourceAnswer2(SourceAnswer& answer, std::string_view payload, std::string_view expectedHash) {
    std::uint64_t cursor = 0;
    std::uint8_t version = readByte(payload, cursor);
    std::string hash = readBytes(payload, cursor, 16);
    if (!validSourceVersion(version) || hash != expectedHash) return false;
    return readSourceEntries(answer, payload, cursor, version);
}

bool parseQueueRank(std::uint16_t& rank, std::string_view payload) {
    // A 4-byte rank is accepted only when it fits in 16 bits; any length other than 2 or 4 fails.
    if (payload.size() == 4) {
        std::uint32_t value = loadLe32(payload);
        if (value > 0xFFFF) return false;
        rank = static_cast<std::uint16_t>(value);
        return true;
    }
    if (payload.size() != 2) return false;
    rank = loadLe16(payload);
    return true;
}

std::string reaskPingPayload(std::string_view hash, const PartBits& ownParts, std::uint16_t sources,
                             bool withStatus) {
    requireHash(hash);
    // The optional status uses lowest-first bits, and a 16-bit source count always ends the
    // payload.
    std::string out(hash);
    if (withStatus) appendFileStatus(out, ownParts);
    out += le16(sources);
    return out;
}

bool parseReaskPing(ReaskPing& ping, std::string_view payload) {
    if (payload.size() < 16) return false;
    ReaskPing read;
    read.hash = std::string(payload.substr(0, 16));
    std::uint64_t cursor = 16;
    // An 18-byte payload is always read as hash plus source count with no status; a 16-byte
    // payload carries the hash alone.
    if (payload.size() == 18) {
        read.sources = loadLe16(payload.substr(16));
        read.hasSources = true;
    } else if (payload.size() > 16) {
        if (!readFileStatus(read.parts, payload, cursor)) return false;
        // After the status, either exactly two bytes of source count follow or nothing does.
        if (payload.size() - cursor == 2) {
            read.sources = loadLe16(payload.substr(cursor));
            read.hasSources = true;
        } else if (cursor != payload.size()) {
            return false;
        }
    }
    ping = std::move(read);
    return true;
}

std::string reaskAckPayload(const PartBits& ownParts, std::uint16_t rank) {
    std::string out;
    appendReaskStatus(out, ownParts);
    out += le16(rank);
    return out;
}

bool parseReaskAck(ReaskAck& ack, std::string_view payload) {
    // The 2-byte form carries the rank alone and clears the bitfield; otherwise the count, bits
    // and rank must fill the payload exactly.
    if (payload.size() == 2) {
        ack.parts.clear();
        ack.rank = loadLe16(payload);
        return true;
    }
    if (payload.size() < 4) return false;
    std::uint16_t count = loadLe16(payload);
    std::size_t bytes = bitfieldBytes(count);
    if (payload.size() != 2 + bytes + 2) return false;
    ack.parts = unpackBits(payload.substr(2, bytes), count, true);
    ack.rank = loadLe16(payload.substr(2 + bytes));
    return true;
}

bool inflateLimited(std::string& out, std::string_view in, std::size_t limit) {
    out.clear();
    if (in.size() > UINT32_MAX) return false;
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return false;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream.avail_in = static_cast<uInt>(in.size());
    // The output grows with what zlib gives, so a tiny stream costs a tiny
    // buffer whatever the limit.
    std::size_t produced = 0;
    int result = Z_OK;
    while (result == Z_OK && produced < limit) {
        // Each step adds max(16 KiB, produced) bytes, capped by the limit, so the buffer grows 16,
        // 32, 64 KiB and so on.
        out.resize(produced + std::min(limit - produced, std::max(kFirstInflateChunk, produced)));
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        stream.avail_out = static_cast<uInt>(out.size() - produced);
        result = inflate(&stream, Z_NO_FLUSH);
        produced = out.size() - stream.avail_out;
        // Z_OK with output room left means zlib needs input that is not there.
        if (result == Z_OK && stream.avail_out != 0) break;  // the input ended before the stream
    }
    // Succeeds only when the stream ended, all input was used and some output was produced; output
    // that fills the limit without ending the stream fails, and out is left empty.
    const bool ok = result == Z_STREAM_END && stream.avail_in == 0 && produced > 0;
    inflateEnd(&stream);
    if (ok) {
        out.resize(produced);
    } else {
        out.clear();
    }
    return ok;
}

bool compressIfSmaller(std::string& out, std::string_view in) {
    // compressBound sizes the buffer for the worst case, so compress2 has room for any input.
    uLongf size = compressBound(static_cast<uLong>(in.size()));
    out.assign(size, '\0');
    int result =
        compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()),
                  static_cast<uLong>(in.size()), Z_DEFAULT_COMPRESSION);
    // Succeeds only when the result is strictly smaller than the input; otherwise out is left
    // empty.
    if (result != Z_OK || size >= in.size()) {
        out.clear();
        return false;
    }
    out.resize(size);
    return true;
}

}  // namespace quarn::ed2k
