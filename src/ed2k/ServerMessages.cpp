/*
 * Builds the payloads this client sends to an eD2k server and parses the ones it receives.
 * Builders put fixed-width little-endian fields and tags together with the Wire helpers. Parsers
 * return nullopt when a length or field check fails. Client IDs at or above 0x1000000 are read as
 * IPv4 addresses.
 */
#include "ed2k/ServerMessages.h"

#include "ed2k/PeerMessages.h"
#include "ed2k/Wire.h"

namespace quarn::ed2k {

// User hash, client ID and port, then a tag count of 4 that must match the four tags appended
// after it.
std::string loginPayload(std::string_view userHash, std::uint32_t clientId, std::uint16_t port,
                         std::string_view name) {
    requireHash(userHash);
    std::string out(userHash);
    out += le32(clientId) + le16(port) + le32(4);
    out += uint32Tag(0x11, 0x3C);
    out += uint32Tag(0x20, 0x71D);
    out += stringTag(0x01, name);
    out += uint32Tag(0xFB, 0x03060000);
    return out;
}

// The count covers only the entries written, so it is put in front once the loop is done.
std::string offerFilesPayload(const std::vector<OfferedFile>& files, std::uint32_t tcpFlags,
                              std::uint32_t clientId, std::uint16_t port) {
    std::string entries;
    std::uint32_t count = 0;
    for (const auto& file : files) {
        // Servers drop the whole list for one nameless entry.
        if (file.name.empty()) continue;
        requireHash(file.hash);
        entries += file.hash;
        // With bit 0x01 of the server's flags set, the ID and port fields carry marker values that
        // differ for complete and incomplete files instead of our address.
        if (tcpFlags & 0x01) {
            entries += file.complete ? le32(0xFBFBFBFB) + le16(0xFBFB) : le32(0xFCFCFCFC) + le16(0xFCFC);
        } else {
            entries += le32(clientId) + le16(port);
        }
        // A size above 32 bits adds tag 0x3A with the high half, making three tags: 0x140000000
        // goes out as low 0x40000000 and high 1.
        bool large = file.size > 0xFFFFFFFFu;
        entries += le32(large ? 3 : 2);
        entries += stringTag(0x01, file.name);
        entries += uint32Tag(0x02, static_cast<std::uint32_t>(file.size));
        if (large) entries += uint32Tag(0x3A, static_cast<std::uint32_t>(file.size >> 32));
        ++count;
    }
    return le32(count) + entries;
}

std::string getSourcesPayload(std::string_view fileHash, std::int64_t size) {
    requireHash(fileHash);
    if (size < 0) throw ProtocolError("Bad ED2K file size.");
    std::string out(fileHash);
    auto value = static_cast<std::uint64_t>(size);
    // Sizes above 32 bits start with a zero 32-bit field, then the low and high halves.
    if (value <= 0xFFFFFFFFu) return out + le32(static_cast<std::uint32_t>(value));
    return out + le32(0) + le32(static_cast<std::uint32_t>(value)) +
           le32(static_cast<std::uint32_t>(value >> 32));
}

std::string callbackRequestPayload(std::uint32_t lowClientId) {
    return le32(lowClientId);
}

std::optional<std::vector<Endpoint>> parseServerList(std::string_view payload) {
    if (payload.empty()) return std::nullopt;
    std::size_t count = static_cast<unsigned char>(payload[0]);
    // A one-byte count (up to 255) of six-byte addresses, checked against the length before any
    // read.
    if (payload.size() - 1 < 6 * count) return std::nullopt;
    std::vector<Endpoint> servers;
    std::uint64_t cursor = 1;
    for (std::size_t i = 0; i < count; ++i) servers.push_back(readAddress(payload, cursor));
    return servers;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parseServerStatus(std::string_view payload) {
    if (payload.size() < 8) return std::nullopt;
    return std::pair{loadLe32(payload), loadLe32(payload.substr(4))};
}

std::optional<std::string> parseServerMessage(std::string_view payload) {
    // The 16-bit length must equal the rest of the payload exactly.
    if (payload.size() < 2 || loadLe16(payload) != payload.size() - 2) return std::nullopt;
    return std::string(payload.substr(2));
}

std::optional<IdChange> parseIdChange(std::string_view payload) {
    if (payload.size() < 4) return std::nullopt;
    IdChange change;
    change.clientId = loadLe32(payload);
    if (payload.size() >= 8) change.tcpFlags = loadLe32(payload.substr(4));
    if (payload.size() >= 12) change.auxPort = loadLe32(payload.substr(8));
    if (payload.size() >= 20) {
        std::uint32_t reported = loadLe32(payload.substr(12));
        if (reported >= 0x1000000) change.address = formatIpv4(reported);
        std::uint32_t obfuscationPort = loadLe32(payload.substr(16));
        // A port that does not fit 16 bits is ignored.
        if (obfuscationPort < 0x10000) change.obfuscationPort = static_cast<std::uint16_t>(obfuscationPort);
    }
    change.highId = change.clientId > 0xFFFFFF;
    // A high ID falls back to the ID itself as the address when none was reported.
    if (change.highId && change.address.empty()) change.address = formatIpv4(change.clientId);
    return change;
}

std::optional<CallbackRequest> parseCallbackRequested(std::string_view payload) {
    // Accepts 6 bytes (the address only) or 23 and more (address, crypt byte, 16-byte user hash);
    // 7 to 22 are rejected and bytes past 23 ignored.
    if (payload.size() != 6 && payload.size() <= 22) return std::nullopt;
    std::uint64_t cursor = 0;
    CallbackRequest request;
    request.endpoint = readAddress(payload, cursor);
    if (payload.size() > 22) {
        request.endpoint.cryptOptions = readByte(payload, cursor);
        request.endpoint.userHash = readBytes(payload, cursor, 16);
    }
    return request;
}

std::optional<ServerIdent> parseServerIdent(std::string_view payload) {
    // 26 bytes cover 16 skipped leading bytes, a six-byte address and a 32-bit tag count.
    if (payload.size() < 26) return std::nullopt;
    std::uint64_t cursor = 16;
    ServerIdent ident;
    ident.endpoint = readAddress(payload, cursor);
    std::vector<Tag> tags;
    if (!parseTagList(tags, payload.substr(cursor))) return std::nullopt;
    for (const auto& tag : tags) {
        if (tag.kind != Tag::Kind::String) continue;
        if (tag.id == 0x01 || tag.name == "name") {
            ident.name = tag.text;
        } else if (tag.id == 0x0B || tag.name == "description") {
            ident.description = tag.text;
        }
    }
    return ident;
}

std::optional<std::vector<FoundSource>> parseFoundSources(std::string_view payload, std::string_view fileHash,
                                                          bool obfuscationForm) {
    std::uint64_t cursor = 0;
    if (readBytes(payload, cursor, 16) != fileHash) return std::nullopt;
    std::uint8_t count = readByte(payload, cursor);
    std::vector<FoundSource> sources;
    for (int i = 0; i < count; ++i) {
        FoundSource source;
        std::uint64_t at = cursor;
        source.endpoint = readAddress(payload, cursor);
        // The client ID is the first four bytes of the address just read, loaded a second time as
        // a number.
        source.clientId = loadLe32(payload.substr(at));
        source.lowId = source.clientId < 0x1000000;
        if (obfuscationForm) {
            std::uint8_t crypt = readByte(payload, cursor);
            source.endpoint.cryptOptions = crypt;
            // The user hash follows only when bit 0x80 of the crypt byte is set.
            if (crypt & 0x80) source.endpoint.userHash = readBytes(payload, cursor, 16);
        }
        sources.push_back(std::move(source));
    }
    // Leftover bytes reject the whole list.
    if (cursor != payload.size()) return std::nullopt;
    return sources;
}

}  // namespace quarn::ed2k
