/*
 * Checks, compares and serialises Kad contacts, and moves IPv4 addresses between the eD2k and Kad
 * forms, which differ only in byte order, so both conversions are the same 32-bit byte swap. A
 * contact's wire entry is 25 bytes: the 16-byte id, then the address, UDP port and TCP port as
 * little-endian numbers, then one version byte.
 */
#include "ed2k/kad/KadContact.h"

#include <fmt/format.h>

#include "ed2k/Wire.h"
#include "ed2k/kad/KadId.h"

namespace quarn::ed2k {

bool isValidKadContact(const KadContact& contact) {
    return contact.id.size() == 16 && !contact.address.empty() && contact.address != "0.0.0.0" &&
           contact.udpPort != 0 && contact.version > 1 && (contact.udpPort != 53 || contact.version > 5);
}

bool sameKadNode(const KadContact& a, const KadContact& b) {
    // An empty id never matches by id, so two contacts without ids are compared by endpoint alone.
    if (!a.id.empty() && a.id == b.id) return true;
    return a.address == b.address && a.udpPort == b.udpPort;
}

std::uint32_t kadToEd2kIpv4(std::uint32_t value) {
    return __builtin_bswap32(value);
}

std::uint32_t ed2kToKadIpv4(std::uint32_t value) {
    return __builtin_bswap32(value);
}

std::uint32_t kadIpv4(std::string_view text) {
    return ed2kToKadIpv4(parseIpv4(text));
}

std::string formatKadIpv4(std::uint32_t value) {
    return fmt::format("{}.{}.{}.{}", value >> 24, (value >> 16) & 255, (value >> 8) & 255, value & 255);
}

bool isPrivateIpv4(std::string_view text) {
    std::uint32_t value = 0;
    try {
        value = kadIpv4(text);
    } catch (const ProtocolError&) {
        return false;
    }
    const std::uint32_t a = value >> 24;
    const std::uint32_t b = (value >> 16) & 255;
    return a == 10 || a == 127 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

KadContact readKadContact(std::string_view data, std::uint64_t& cursor) {
    const std::string entry = readBytes(data, cursor, kadContactSize);
    KadContact contact;
    contact.id = entry.substr(0, 16);
    contact.address = formatKadIpv4(loadLe32(entry.substr(16, 4)));
    contact.udpPort = loadLe16(entry.substr(20, 2));
    contact.tcpPort = loadLe16(entry.substr(22, 2));
    contact.version = static_cast<std::uint8_t>(entry[24]);
    return contact;
}

std::string writeKadContact(const KadContact& contact) {
    // Throws before anything is built, so an entry is never written with an id other than 16
    // bytes.
    checkKadHash(contact.id);
    return contact.id + le32(kadIpv4(contact.address)) + le16(contact.udpPort) + le16(contact.tcpPort) +
           static_cast<char>(contact.version);
}

}  // namespace quarn::ed2k
