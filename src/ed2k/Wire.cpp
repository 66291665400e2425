/*
 * Implements the byte-level reads and writes that Wire.h declares. Each bounded read checks the
 * remaining length before it copies anything. It then advances the cursor the caller holds, and it
 * throws ProtocolError when too few bytes remain. Integers are little-endian and are assembled
 * byte by byte. Tags are read into a Tag according to their type byte and are written behind a
 * two-byte id header. IPv4 values keep the first octet in their lowest byte; readTag,
 * parseTagList, readAddress and writeAddress are all built from these pieces.
 */
#include "ed2k/Wire.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/Text.h"

namespace quarn::ed2k {
namespace {

// parseTagList refuses a larger count before it reads a single tag.
constexpr std::uint32_t kMaxTags = 10000;

[[noreturn]] void truncated() {
    throw ProtocolError("Truncated ED2K data.");
}

// Works from the last byte down, shifting each earlier byte in below it: with count 2, the bytes
// 0x34 0x12 give 0x1234.
std::uint64_t loadLe(std::string_view bytes, int count) {
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

// Byte i takes bits 8i to 8i+7: le16(0x1234) gives 0x34 then 0x12.
std::string storeLe(std::uint64_t value, int count) {
    std::string out(count, '\0');
    for (int i = 0; i < count; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

// Moves the cursor past `n` bytes without copying them.
void skipBytes(std::string_view data, std::uint64_t& cursor, std::uint64_t n) {
    // The first test stops data.size() - cursor from wrapping when the cursor already lies past
    // the end.
    if (cursor > data.size() || n > data.size() - cursor) truncated();
    cursor += n;
}

}  // namespace

std::uint8_t readByte(std::string_view data, std::uint64_t& cursor) {
    if (cursor >= data.size()) truncated();
    return static_cast<std::uint8_t>(data[cursor++]);
}

std::string readBytes(std::string_view data, std::uint64_t& cursor, std::uint64_t n) {
    // n is compared with the size before the subtraction, so a huge n cannot wrap; on failure the
    // cursor is left unchanged.
    if (n > data.size() || cursor > data.size() - n) truncated();
    std::string out(data.substr(cursor, n));
    cursor += n;
    return out;
}

std::uint16_t readLe16(std::string_view data, std::uint64_t& cursor) {
    // Going through readBytes gives the bounds check and the advance, and loadLe always gets the
    // width it needs.
    return loadLe16(readBytes(data, cursor, 2));
}
std::uint32_t readLe32(std::string_view data, std::uint64_t& cursor) {
    return loadLe32(readBytes(data, cursor, 4));
}
std::uint64_t readLe64(std::string_view data, std::uint64_t& cursor) {
    return loadLe64(readBytes(data, cursor, 8));
}

std::uint16_t loadLe16(std::string_view bytes) {
    return static_cast<std::uint16_t>(loadLe(bytes, 2));
}
std::uint32_t loadLe32(std::string_view bytes) {
    return static_cast<std::uint32_t>(loadLe(bytes, 4));
}
std::uint64_t loadLe64(std::string_view bytes) {
    return loadLe(bytes, 8);
}
std::string le16(std::uint16_t value) {
    return storeLe(value, 2);
}
std::string le32(std::uint32_t value) {
    return storeLe(value, 4);
}
std::string le64(std::uint64_t value) {
    return storeLe(value, 8);
}

Tag readTag(std::string_view data, std::uint64_t& cursor) {
    // Kept so that a failure anywhere inside the tag rewinds the cursor to the tag's first byte.
    std::uint64_t start = cursor;
    try {
        Tag tag;
        std::uint8_t typeByte = readByte(data, cursor);
        // A set high bit means a one-byte id follows, in the form tagHeader writes; otherwise a
        // 16-bit length and a name follow, and a one-byte name fills id as well.
        tag.type = typeByte & 0x7F;
        if (typeByte & 0x80) {
            tag.id = readByte(data, cursor);
        } else {
            tag.name = readBytes(data, cursor, readLe16(data, cursor));
            if (tag.name.size() == 1) tag.id = static_cast<std::uint8_t>(tag.name[0]);
        }
        switch (tag.type) {
            case 0x01:
                tag.kind = Tag::Kind::Hash;
                tag.bytes = readBytes(data, cursor, 16);
                break;
            case 0x02:
                tag.kind = Tag::Kind::String;
                tag.text = readBytes(data, cursor, readLe16(data, cursor));
                break;
            case 0x03:
                tag.kind = Tag::Kind::Integer;
                tag.integer = readLe32(data, cursor);
                break;
            case 0x07:
                tag.kind = Tag::Kind::Blob;
                tag.bytes = readBytes(data, cursor, readLe32(data, cursor));
                break;
            case 0x08:
                tag.kind = Tag::Kind::Integer;
                tag.integer = readLe16(data, cursor);
                break;
            case 0x09:
                tag.kind = Tag::Kind::Integer;
                tag.integer = readByte(data, cursor);
                break;
            case 0x0B:
                tag.kind = Tag::Kind::Integer;
                tag.integer = readLe64(data, cursor);
                break;
            // Types this reader has no use for but whose size is known (float,
            // bool, bool array, short blob) are stepped over whole, so the tags
            // after them are still read in step.
            case 0x04:
                skipBytes(data, cursor, 4);
                break;
            case 0x05:
                skipBytes(data, cursor, 1);
                break;
            case 0x06:
                // A count of bits, stored in count/8+1 bytes: 12 bits take 2 bytes.
                skipBytes(data, cursor, readLe16(data, cursor) / 8 + 1);
                break;
            case 0x0A:
                skipBytes(data, cursor, readByte(data, cursor));
                break;
            default:
                // Types 0x11 to 0x20 are strings with no length field, whose length is the type
                // minus 0x10: 0x13 reads 3 bytes. Any other type reads no value and keeps kind
                // None.
                if (tag.type >= 0x11 && tag.type <= 0x20) {
                    tag.kind = Tag::Kind::String;
                    tag.text = readBytes(data, cursor, tag.type - 0x10);
                }
                break;
        }
        return tag;
    } catch (const ProtocolError&) {
        cursor = start;
        throw;
    }
}

std::string tagHeader(std::uint8_t type, std::uint8_t id) {
    // The high bit tells readTag that the next byte is an id, not a name length.
    return {static_cast<char>(type | 0x80), static_cast<char>(id)};
}

std::string uint32Tag(std::uint8_t id, std::uint32_t value) {
    return tagHeader(0x03, id) + le32(value);
}
std::string uint64Tag(std::uint8_t id, std::uint64_t value) {
    return tagHeader(0x0B, id) + le64(value);
}

std::string stringTag(std::uint8_t id, std::string_view text) {
    // The 16-bit length cannot say more; longer texts are cut rather than sent
    // with a length that disagrees with the bytes.
    text = text.substr(0, 0xFFFF);
    // A text of 1 to 16 bytes uses the compact type 0x10 plus its length: "abc" becomes type 0x13.
    // An empty or longer text uses type 0x02 with a 16-bit length.
    if (!text.empty() && text.size() <= 16) {
        return tagHeader(static_cast<std::uint8_t>(0x10 + text.size()), id) + std::string(text);
    }
    return tagHeader(0x02, id) + le16(static_cast<std::uint16_t>(text.size())) + std::string(text);
}

bool parseTagList(std::vector<Tag>& tags, std::string_view payload) {
    // Too short to hold the count, so the result is false and tags is left untouched.
    if (payload.size() < 4) return false;
    std::uint32_t count = loadLe32(payload);
    if (count > kMaxTags) return false;
    tags.clear();
    // The smallest tag takes two bytes, so the data bounds the count.
    tags.reserve(std::min<std::uint64_t>(count, (payload.size() - 4) / 2));
    std::uint64_t cursor = 4;
    // A truncated tag throws ProtocolError out of this function instead of returning false.
    for (std::uint32_t i = 0; i < count; ++i) tags.push_back(readTag(payload, cursor));
    // Bytes left after the last tag make the list invalid.
    return cursor == payload.size();
}

std::string formatIpv4(std::uint32_t value) {
    // The lowest byte is printed first: 0x0100007F formats as 127.0.0.1.
    return fmt::format("{}.{}.{}.{}", value & 0xFF, (value >> 8) & 0xFF, (value >> 16) & 0xFF, value >> 24);
}

std::uint32_t parseIpv4(std::string_view text) {
    auto bad = [&] { return ProtocolError(fmt::format("Bad ED2K IPv4 address: {}", text)); };
    std::uint32_t value = 0;
    std::size_t position = 0;
    for (int i = 0; i < 4; ++i) {
        // Text with fewer than four parts ends up here, because a missing dot sets position to
        // size plus one: "1.2.3" throws on its fourth pass.
        if (position > text.size()) throw bad();
        std::size_t end = text.find('.', position);
        if (end == std::string_view::npos) end = text.size();
        auto number = parseNonNegative(text.substr(position, end - position));
        if (!number || *number > 255) throw bad();
        // Octet i goes into byte i, the reverse of formatIpv4.
        value |= static_cast<std::uint32_t>(*number) << (8 * i);
        position = end + 1;
    }
    // One trailing dot is tolerated, nothing after it.
    if (position < text.size()) throw bad();
    return value;
}

Endpoint readAddress(std::string_view data, std::uint64_t& cursor) {
    // Four address bytes, then a little-endian two-byte port.
    std::string bytes = readBytes(data, cursor, 6);
    Endpoint endpoint;
    endpoint.host = formatIpv4(loadLe32(bytes));
    endpoint.port = loadLe16(std::string_view(bytes).substr(4));
    return endpoint;
}

std::string writeAddress(const Endpoint& endpoint) {
    // parseIpv4 throws ProtocolError when the host is not a dotted IPv4 address.
    return le32(parseIpv4(endpoint.host)) + le16(endpoint.port);
}

std::string makeDatagram(std::uint8_t protocol, std::uint8_t opcode, std::string_view payload) {
    std::string out;
    out.reserve(payload.size() + 2);
    out += static_cast<char>(protocol);
    out += static_cast<char>(opcode);
    out += payload;
    return out;
}

bool parseRequestParts(std::string_view payload, bool wide, std::string& hash,
                       std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
    // A 16-byte hash, then three starts and three ends of 4 bytes each (40 in all) or 8 bytes each
    // when wide (64). The size is checked exactly, so no later read can fail.
    if (payload.size() != (wide ? 64u : 40u)) return false;
    std::uint64_t cursor = 0;
    hash = readBytes(payload, cursor, 16);
    ranges.clear();
    std::uint64_t starts[3];
    std::uint64_t ends[3];
    // All three starts are read before any of the ends.
    for (auto* column : {starts, ends}) {
        for (int i = 0; i < 3; ++i) column[i] = wide ? readLe64(payload, cursor) : readLe32(payload, cursor);
    }
    for (int i = 0; i < 3; ++i) {
        // An all-zero pair is an unused slot and gives no range.
        if (starts[i] == 0 && ends[i] == 0) continue;
        if (starts[i] >= ends[i]) return false;
        ranges.emplace_back(starts[i], ends[i]);
    }
    return true;
}

}  // namespace quarn::ed2k
