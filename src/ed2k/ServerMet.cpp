/*
 * Reads the bytes of a saved server list into ServerInfo entries. readServerMet skips an optional
 * marker byte, reads a count and, per server, an address and a tag list that applyTag maps onto
 * the entry by tag id or tag name. Servers without a host or port are dropped after their tags are
 * read, so the cursor stays on the next entry.
 */
#include "ed2k/ServerMet.h"

#include "ed2k/Wire.h"

namespace quarn::ed2k {
namespace {

// A row id of 0 matches by name only.
bool matches(const Tag& tag, std::uint8_t id, std::string_view name) {
    return (id != 0 && tag.id == id) || tag.name == name;
}

void applyTag(ServerInfo& server, const Tag& tag) {
    if (tag.kind == Tag::Kind::String) {
        if (matches(tag, 0x01, "name")) {
            server.name = tag.text;
        } else if (matches(tag, 0x0B, "description")) {
            server.description = tag.text;
        } else if (matches(tag, 0x85, "dynip")) {
            // The dynip name replaces the host only when the stored address is 0.0.0.0.
            if (server.endpoint.host == "0.0.0.0") server.endpoint.host = tag.text;
        }
        return;
    }
    if (tag.kind != Tag::Kind::Integer) return;
    struct Field32 {
        std::uint8_t id;
        std::string_view name;
        std::uint32_t ServerInfo::*field;
    };
    static constexpr Field32 fields32[] = {
        {0, "users", &ServerInfo::users},
        {0, "files", &ServerInfo::files},
        {0x87, "maxusers", &ServerInfo::maxUsers},
        {0x88, "softfiles", &ServerInfo::softFiles},
        {0x89, "hardfiles", &ServerInfo::hardFiles},
        {0x92, "udpflags", &ServerInfo::udpFlags},
        {0x94, "lowusers", &ServerInfo::lowIdUsers},
        {0x95, "udpkey", &ServerInfo::udpKey},
    };
    for (const auto& row : fields32) {
        if (!matches(tag, row.id, row.name)) continue;
        // A value over 32 bits leaves the field unchanged but still ends the search, so no later
        // rule sees the tag.
        if (tag.integer <= 0xFFFFFFFFu) server.*row.field = static_cast<std::uint32_t>(tag.integer);
        return;
    }
    if (matches(tag, 0x97, "tcpportobfuscation")) {
        // Port values above 0xFFFF are ignored.
        if (tag.integer <= 0xFFFF) server.tcpObfuscationPort = static_cast<std::uint16_t>(tag.integer);
    } else if (matches(tag, 0x98, "udpportobfuscation")) {
        if (tag.integer <= 0xFFFF) server.udpObfuscationPort = static_cast<std::uint16_t>(tag.integer);
    }
}

}  // namespace

std::vector<ServerInfo> readServerMet(std::string_view bytes) {
    std::uint64_t cursor = 0;
    if (!bytes.empty()) {
        auto marker = static_cast<unsigned char>(bytes[0]);
        // Without one of these marker bytes the count is read from the first byte.
        if (marker == 0x0E || marker == 0x0F || marker == 0xE0) cursor = 1;
    }
    std::uint32_t count = readLe32(bytes, cursor);
    // Nothing is set aside from the count: a lying count ends at the data's end.
    std::vector<ServerInfo> servers;
    for (std::uint32_t i = 0; i < count; ++i) {
        ServerInfo server;
        server.endpoint = readAddress(bytes, cursor);
        std::uint32_t tags = readLe32(bytes, cursor);
        for (std::uint32_t t = 0; t < tags; ++t) applyTag(server, readTag(bytes, cursor));
        // An empty host or port 0 drops the entry; its tags have already been consumed.
        if (!server.endpoint.host.empty() && server.endpoint.port != 0) servers.push_back(std::move(server));
    }
    return servers;
}

}  // namespace quarn::ed2k
