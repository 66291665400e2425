/*
 * Encodes and decodes the payloads of Kad searches and source publications, whose entries are a
 * 16-byte id, a one-byte tag count and tags. Writing builds every tag through kadTagHeader, which
 * always uses the 16-bit name length. Reading first walks the tags with readTag to find where the
 * entry ends, then decodes those bytes with parseTagList. kadSourceFromEntry turns a published
 * entry's tags into a KadSource; kadSourceEndpoint and kadSources build on it.
 */
#include "ed2k/kad/KadSearchPackets.h"

#include <algorithm>

#include "core/Text.h"
#include "ed2k/kad/KadContact.h"
#include "ed2k/kad/KadId.h"

namespace quarn::ed2k {
namespace {

constexpr std::size_t kMinSearchEntry = 17;  // an id and a tag count of 0
// Sender id, target and a 2-byte entry count: 16 + 16 + 2.
constexpr std::size_t kSearchResponseHeader = 34;

namespace tagId {
// One-byte tag names; kadTagHeader sends each as a name of length 1.
constexpr std::uint8_t sourceType = 0xFF;
constexpr std::uint8_t sourceAddress = 0xFE;
constexpr std::uint8_t sourceTcpPort = 0xFD;
constexpr std::uint8_t sourceUdpPort = 0xFC;
constexpr std::uint8_t serverAddress = 0xFB;
constexpr std::uint8_t serverPort = 0xFA;
constexpr std::uint8_t buddyHash = 0xF8;
constexpr std::uint8_t cryptOptions = 0xF3;
constexpr std::uint8_t fileSize = 0xD3;
}  // namespace tagId

// Kad nodes read every tag with a 16-bit name length and only the long string
// type: the one-byte name and the short string types of eD2k packets make
// them drop the whole packet.
std::string kadTagHeader(std::uint8_t type, const Tag& tag) {
    // A tag with no name string uses its id as a one-byte name, so the header of the fileSize tag
    // is type, length 1 and the id byte: 4 bytes.
    const std::string name = tag.name.empty() ? std::string(1, static_cast<char>(tag.id)) : tag.name;
    if (name.size() > 0xFFFF) throw ProtocolError("Unsupported Kad search tag.");
    return static_cast<char>(type) + le16(static_cast<std::uint16_t>(name.size())) + name;
}

// Values that fit 32 bits take type 0x03 with 4 bytes; kadUint64Tag uses 0x0B with 8 bytes.
std::string kadUint32Tag(const Tag& tag, std::uint32_t value) {
    return kadTagHeader(0x03, tag) + le32(value);
}

std::string kadUint64Tag(const Tag& tag, std::uint64_t value) {
    return kadTagHeader(0x0B, tag) + le64(value);
}

std::string kadStringTag(const Tag& tag, std::string_view text) {
    // The 16-bit length cannot say more; longer texts are cut rather than sent
    // with a length that disagrees with the bytes.
    text = text.substr(0, 0xFFFF);
    // A 70000-byte text goes out as its first 65535 bytes.
    return kadTagHeader(0x02, tag) + le16(static_cast<std::uint16_t>(text.size())) + std::string(text);
}

}  // namespace

// On any failure the cursor is set back to where the entry began before rethrowing, so the caller
// never sees a half-read position.
KadSearchEntry readKadSearchEntry(std::string_view data, std::uint64_t& cursor) {
    const std::uint64_t start = cursor;
    try {
        KadSearchEntry entry;
        entry.id = readBytes(data, cursor, 16);
        const std::uint8_t count = readByte(data, cursor);
        const std::uint64_t tagsStart = cursor;
        // This pass only moves the cursor over the tags, throwing on truncation; the bytes it
        // crossed are decoded afterwards.
        for (std::uint8_t i = 0; i < count; ++i) readTag(data, cursor);
        // parseTagList takes a 32-bit count before the tags, so the one-byte count is widened and
        // put before the raw tag bytes.
        const std::string list = le32(count) + std::string(data.substr(tagsStart, cursor - tagsStart));
        if (!parseTagList(entry.tags, list)) throw ProtocolError("Bad Kad search tags.");
        return entry;
    } catch (const ProtocolError&) {
        cursor = start;
        throw;
    }
}

std::string writeKadSearchEntry(const KadSearchEntry& entry) {
    checkKadHash(entry.id);
    // The tag count is written as one byte.
    if (entry.tags.size() > 255) throw ProtocolError("Too many Kad search tags.");
    std::string out = entry.id + static_cast<char>(entry.tags.size());
    for (const Tag& tag : entry.tags) {
        if (tag.kind == Tag::Kind::Integer) {
            // A file size of 5368709120 exceeds 0xFFFFFFFF and goes out as a 64-bit tag; smaller
            // values take 32 bits.
            out += tag.integer <= 0xFFFFFFFFu ? kadUint32Tag(tag, static_cast<std::uint32_t>(tag.integer))
                                              : kadUint64Tag(tag, tag.integer);
        } else if (tag.kind == Tag::Kind::String) {
            out += kadStringTag(tag, tag.text);
        } else {
            // Only integer and string tags can be written; any other kind aborts the whole entry.
            throw ProtocolError("Unsupported Kad search tag.");
        }
    }
    return out;
}

std::string makeKadKeywordSearchRequest(std::string_view target, std::uint16_t startPosition) {
    checkKadHash(target);
    // 18 bytes: target and start position.
    return std::string(target) + le16(startPosition);
}

std::string makeKadSourceSearchRequest(std::string_view target, std::uint16_t startPosition,
                                       std::uint64_t fileSize) {
    checkKadHash(target);
    // 26 bytes, the exact size parseKadSourceSearchRequest accepts.
    return std::string(target) + le16(startPosition) + le64(fileSize);
}

bool parseKadSourceSearchRequest(std::string_view payload, KadSourceSearchRequest& out) {
    if (payload.size() != 26) return false;
    out.target = std::string(payload.substr(0, 16));
    out.startPosition = loadLe16(payload.substr(16, 2));
    out.fileSize = loadLe64(payload.substr(18, 8));
    return true;
}

std::string makeKadSearchResponse(std::string_view senderId, std::string_view target,
                                  const std::vector<KadSearchEntry>& entries) {
    checkKadHash(senderId);
    checkKadHash(target);
    if (entries.size() > 0xFFFF) throw ProtocolError("Too many Kad search results.");
    std::string out =
        std::string(senderId) + std::string(target) + le16(static_cast<std::uint16_t>(entries.size()));
    for (const KadSearchEntry& entry : entries) out += writeKadSearchEntry(entry);
    return out;
}

bool parseKadSearchResponse(std::string_view payload, KadSearchResponse& out) {
    if (payload.size() < kSearchResponseHeader) return false;
    try {
        KadSearchResponse response;
        response.senderId = std::string(payload.substr(0, 16));
        response.target = std::string(payload.substr(16, 16));
        const std::size_t count = loadLe16(payload.substr(32, 2));
        // Each entry takes at least 17 bytes: a count never sets aside more than the payload holds.
        response.entries.reserve(std::min(count, (payload.size() - kSearchResponseHeader) / kMinSearchEntry));
        std::uint64_t cursor = kSearchResponseHeader;
        for (std::size_t i = 0; i < count; ++i)
            response.entries.push_back(readKadSearchEntry(payload, cursor));
        // Trailing bytes refuse the whole response; `out` is assigned only after every check has
        // passed.
        if (cursor != payload.size()) return false;
        out = std::move(response);
        return true;
    } catch (const ProtocolError&) {
        return false;
    }
}

std::string makeKadPublishSourceRequest(std::string_view target, const Endpoint& self,
                                        std::string_view sourceId, std::uint64_t fileSize,
                                        std::uint16_t udpPort, std::uint16_t cryptOptions) {
    checkKadHash(target);
    checkKadHash(sourceId);
    KadSearchEntry source;
    source.id = std::string(sourceId);
    auto integer = [&](std::uint8_t id, std::uint64_t value) {
        Tag tag;
        tag.id = id;
        tag.kind = Tag::Kind::Integer;
        tag.integer = value;
        source.tags.push_back(std::move(tag));
    };
    // Type 1 for sizes that fit 32 bits, type 4 for larger ones.
    integer(tagId::sourceType, fileSize <= 0xFFFFFFFFu ? 1 : 4);
    if (!self.host.empty()) integer(tagId::sourceAddress, kadIpv4(self.host));
    integer(tagId::sourceTcpPort, self.port);
    // A zero UDP port, crypt options or file size is left out rather than sent as a tag.
    if (udpPort != 0) integer(tagId::sourceUdpPort, udpPort);
    if (cryptOptions != 0) integer(tagId::cryptOptions, cryptOptions);
    if (fileSize != 0) integer(tagId::fileSize, fileSize);
    // The target is followed directly by one entry, with no count field.
    return std::string(target) + writeKadSearchEntry(source);
}

bool parseKadPublishSourceRequest(std::string_view payload, KadPublishSourceRequest& out) {
    // Target, id and tag count need at least 33 bytes.
    if (payload.size() <= 32) return false;
    try {
        KadPublishSourceRequest request;
        request.target = std::string(payload.substr(0, 16));
        std::uint64_t cursor = 16;
        request.source = readKadSearchEntry(payload, cursor);
        if (cursor != payload.size()) return false;
        out = std::move(request);
        return true;
    } catch (const ProtocolError&) {
        return false;
    }
}

// Each tag id overwrites what an earlier tag with the same id set, so the last one wins.
std::optional<KadSource> kadSourceFromEntry(const KadSearchEntry& entry) {
    if (entry.id.size() != 16) return std::nullopt;
    KadSource source;
    bool hasAddress = false;
    bool hasPort = false;
    std::uint32_t address = 0;
    std::uint64_t type = 0;
    for (const Tag& tag : entry.tags) {
        if (tag.kind == Tag::Kind::String && tag.id == tagId::buddyHash) {
            // Only a 32-character hex text that decodes fills the buddy hash; anything else leaves
            // it empty.
            if (tag.text.size() == 32) {
                if (auto hash = fromHex(tag.text)) source.buddyHash = *hash;
            }
            continue;
        }
        if (tag.kind != Tag::Kind::Integer) continue;
        const std::uint64_t v = tag.integer;
        switch (tag.id) {
            case tagId::cryptOptions:
                source.endpoint.cryptOptions = static_cast<std::uint16_t>(v);
                break;
            case tagId::serverPort:
                source.serverPort = static_cast<std::uint16_t>(v);
                break;
            case tagId::serverAddress:
                // The Kad-order value is turned into the eD2k form that KadSource documents for
                // the server address.
                source.serverAddress = kadToEd2kIpv4(static_cast<std::uint32_t>(v));
                break;
            case tagId::sourceUdpPort:
                source.udpPort = static_cast<std::uint16_t>(v);
                break;
            case tagId::sourceTcpPort:
                source.endpoint.port = static_cast<std::uint16_t>(v);
                hasPort = true;
                break;
            case tagId::sourceAddress:
                address = static_cast<std::uint32_t>(v);
                hasAddress = true;
                break;
            case tagId::sourceType:
                type = v;
                break;
            default:
                break;
        }
    }
    // Address and a nonzero TCP port are required. A missing type tag leaves type 0, which passes;
    // type 2 and types above 6 are refused.
    if (!hasAddress || !hasPort || source.endpoint.port == 0 || type > 6 || type == 2) return std::nullopt;
    source.type = static_cast<std::uint8_t>(type);
    source.endpoint.host = formatKadIpv4(address);
    // The entry id is in Kad byte order; the endpoint carries the user hash in eD2k order.
    source.endpoint.userHash = hashFromKadId(entry.id);
    return source;
}

std::optional<Endpoint> kadSourceEndpoint(const KadSearchEntry& entry) {
    auto source = kadSourceFromEntry(entry);
    // A valid source of type 3, 5 or 6 still gives nothing here.
    if (!source || (source->type != 0 && source->type != 1 && source->type != 4)) return std::nullopt;
    return source->endpoint;
}

std::vector<KadSource> kadSources(const KadSearchResponse& response) {
    std::vector<KadSource> sources;
    for (const KadSearchEntry& entry : response.entries) {
        // Entries that are not valid sources are dropped without error.
        if (auto source = kadSourceFromEntry(entry)) sources.push_back(std::move(*source));
    }
    return sources;
}

}  // namespace quarn::ed2k
