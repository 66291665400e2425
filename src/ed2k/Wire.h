#pragma once

// Byte-level building blocks of every eD2k and Kad payload: a bounded reader,
// little-endian integers, tags, IPv4 forms and address entries. Payloads are
// byte strings; a cursor is an offset into one that each read advances.
// Pure functions: safe on any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ed2k/Link.h"
#include "ed2k/ProtocolError.h"

namespace quarn::ed2k {

struct Tag {
    enum class Kind { None = 0, String = 1, Integer = 2, Hash = 3, Blob = 4 };

    std::uint8_t id = 0;
    std::string name;  // set when the name came with a length prefix
    std::uint8_t type = 0;
    Kind kind = Kind::None;
    std::string text;
    std::uint64_t integer = 0;
    std::string bytes;
};

// Both throw "Truncated ED2K data." and leave the cursor alone when the data is short.
std::uint8_t readByte(std::string_view data, std::uint64_t& cursor);
std::string readBytes(std::string_view data, std::uint64_t& cursor, std::uint64_t n);
std::uint16_t readLe16(std::string_view data, std::uint64_t& cursor);
std::uint32_t readLe32(std::string_view data, std::uint64_t& cursor);
std::uint64_t readLe64(std::string_view data, std::uint64_t& cursor);

// No bounds check: the caller passes at least 2, 4 or 8 bytes.
std::uint16_t loadLe16(std::string_view bytes);
std::uint32_t loadLe32(std::string_view bytes);
std::uint64_t loadLe64(std::string_view bytes);
std::string le16(std::uint16_t value);
std::string le32(std::uint32_t value);
std::string le64(std::uint64_t value);

Tag readTag(std::string_view data, std::uint64_t& cursor);
std::string tagHeader(std::uint8_t type, std::uint8_t id);
std::string uint32Tag(std::uint8_t id, std::uint32_t value);
std::string uint64Tag(std::uint8_t id, std::uint64_t value);
std::string stringTag(std::uint8_t id, std::string_view text);
// The whole payload as a 32-bit count and that many tags; false for a count
// above 10000 or bytes left over.
bool parseTagList(std::vector<Tag>& tags, std::string_view payload);

std::string formatIpv4(std::uint32_t value);
std::uint32_t parseIpv4(std::string_view text);
Endpoint readAddress(std::string_view data, std::uint64_t& cursor);
std::string writeAddress(const Endpoint& endpoint);

std::string makeDatagram(std::uint8_t protocol, std::uint8_t opcode, std::string_view payload);
bool parseRequestParts(std::string_view payload, bool wide, std::string& hash,
                       std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges);

}  // namespace quarn::ed2k
