/*
 * Unit tests for the eD2k wire helpers: cursor-based bounded readers, little-endian encoders, tag
 * reading and writing, tag lists, IPv4 text, address entries, datagram framing and request-part
 * parsing. Readers take a byte string and a cursor, advance the cursor only on success, and throw
 * ProtocolError on short or bad input. The parsers are also fed mutated inputs through
 * `expectSurvivesMutations`, which accepts either a value or a ProtocolError.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/Text.h"
#include "ed2k/Bytes.h"
#include "ed2k/FuzzCheck.h"
#include "ed2k/Wire.h"

namespace quarn::ed2k {
namespace {

using test::bytes;

TEST(WireTest, BoundedReaderLeavesTheCursorOnFailure) {
    std::string data = bytes({1, 2, 3});
    std::uint64_t cursor = 3;
    // A cursor at the very end may read zero bytes and get an empty string, but not one byte.
    EXPECT_EQ(readBytes(data, cursor, 0), "");
    EXPECT_THROW(readByte(data, cursor), ProtocolError);
    cursor = 1;
    EXPECT_THROW(readBytes(data, cursor, 3), ProtocolError);
    // A length close to 2^64 must be rejected rather than wrap the end offset around; the cursor
    // stays at 1.
    EXPECT_THROW(readBytes(data, cursor, ~std::uint64_t{0}), ProtocolError);
    EXPECT_EQ(cursor, 1u);
    cursor = 7;
    // A cursor past the end fails even for a zero-length read.
    EXPECT_THROW(readBytes(data, cursor, 0), ProtocolError);
    cursor = 1;
    // Starting at offset 1, the reader takes bytes 2 and 3 low byte first and moves the cursor by
    // two.
    EXPECT_EQ(readLe16(data, cursor), 0x0302);
    EXPECT_EQ(cursor, 3u);
}

TEST(WireTest, LittleEndianIntegers) {
    EXPECT_EQ(le16(0x0102), bytes({2, 1}));
    EXPECT_EQ(le32(0x01020304), bytes({4, 3, 2, 1}));
    EXPECT_EQ(le64(0x0102030405060708ULL), bytes({8, 7, 6, 5, 4, 3, 2, 1}));
    // The first byte is the least significant, so FF FE FD FC loads as 0xFCFDFEFF.
    EXPECT_EQ(loadLe32(bytes({0xFF, 0xFE, 0xFD, 0xFC})), 0xFCFDFEFFu);
    EXPECT_EQ(loadLe64(le64(0xF000000000000001ULL)), 0xF000000000000001ULL);
}

TEST(WireTest, ReadTagByWireType) {
    struct Case {
        const char* name;
        std::string wire;
        Tag::Kind kind;
        std::uint64_t integer;
        std::string value;  // text or bytes
        std::size_t consumed;
    };
    std::string hash(16, 'h');
    // A first byte with bit 0x80 set carries a one-byte id next, and its low seven bits are the
    // type. Types 0x11 to 0x20 are strings whose length is the type minus 0x10: 0x92 gives type
    // 0x12 and 2 bytes, 0xA0 gives type 0x20 and 16 bytes. Unknown types 0x21 and 0x00 consume
    // only their two header bytes.
    const Case cases[] = {
        {"hash", bytes({0x81, 0x07}) + hash, Tag::Kind::Hash, 0, hash, 18},
        {"string", bytes({0x82, 0x01, 3, 0}) + "abc", Tag::Kind::String, 0, "abc", 7},
        {"uint32", bytes({0x83, 0x15, 1, 0, 0, 0}), Tag::Kind::Integer, 1, "", 6},
        {"blob", bytes({0x87, 0x01, 2, 0, 0, 0, 9, 9}), Tag::Kind::Blob, 0, bytes({9, 9}), 8},
        {"uint16", bytes({0x88, 0x01, 0x34, 0x12}), Tag::Kind::Integer, 0x1234, "", 4},
        {"uint8", bytes({0x89, 0x01, 0xFE}), Tag::Kind::Integer, 0xFE, "", 3},
        {"uint64", bytes({0x8B, 0x01, 1, 2, 3, 4, 5, 6, 7, 8}), Tag::Kind::Integer, 0x0807060504030201ULL, "",
         10},
        {"short string 2", bytes({0x92, 0x01}) + "ab", Tag::Kind::String, 0, "ab", 4},
        {"short string 16", bytes({0xA0, 0x01}) + std::string(16, 'x'), Tag::Kind::String, 0,
         std::string(16, 'x'), 18},
        {"type 0x21", bytes({0xA1, 0x01, 0xAA}), Tag::Kind::None, 0, "", 2},
        {"type 0x00", bytes({0x80, 0x01, 0xAA}), Tag::Kind::None, 0, "", 2},
        // Sized types the reader does not interpret are stepped over whole.
        {"float", bytes({0x84, 0x01, 1, 2, 3, 4}), Tag::Kind::None, 0, "", 6},
        {"bool", bytes({0x85, 0x01, 1}), Tag::Kind::None, 0, "", 3},
        {"bool array", bytes({0x86, 0x01, 9, 0, 0xFF, 0x01}), Tag::Kind::None, 0, "", 6},
        {"short blob", bytes({0x8A, 0x01, 3, 7, 7, 7}), Tag::Kind::None, 0, "", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A trailing byte shows that the reader stops at the tag's end instead of running on.
        std::string data = c.wire + "\xEE";
        std::uint64_t cursor = 0;
        Tag tag = readTag(data, cursor);
        EXPECT_EQ(tag.kind, c.kind);
        EXPECT_EQ(tag.id,
                  0x80 & static_cast<unsigned char>(c.wire[0]) ? static_cast<unsigned char>(c.wire[1]) : 0);
        // The type is always stored without the 0x80 flag.
        EXPECT_EQ(tag.type, static_cast<unsigned char>(c.wire[0]) & 0x7F);
        EXPECT_EQ(tag.integer, c.integer);
        EXPECT_EQ(tag.kind == Tag::Kind::String ? tag.text : tag.bytes, c.value);
        EXPECT_EQ(cursor, c.consumed);
        // Every cut of the tag is a truncation that leaves the cursor in place.
        for (std::size_t cut = 0; cut < c.consumed; ++cut) {
            // Every shorter prefix, down to empty, must throw and leave `at` at 0.
            std::uint64_t at = 0;
            EXPECT_THROW(readTag(c.wire.substr(0, cut), at), ProtocolError) << cut;
            EXPECT_EQ(at, 0u);
        }
    }
}

TEST(WireTest, LengthPrefixedNames) {
    std::uint64_t cursor = 0;
    // Without the 0x80 flag, a 16-bit name length and the name follow. A one-byte name also
    // becomes the id.
    Tag one = readTag(bytes({0x02, 1, 0, 0x01, 1, 0}) + "x", cursor);
    EXPECT_EQ(one.id, 0x01);
    EXPECT_EQ(one.name, "\x01");
    EXPECT_EQ(one.text, "x");
    cursor = 0;
    // A longer name leaves id 0, and the value follows the name, here a 32-bit integer.
    Tag named = readTag(bytes({0x03, 5, 0}) + "users" + le32(5000), cursor);
    EXPECT_EQ(named.id, 0);
    EXPECT_EQ(named.name, "users");
    EXPECT_EQ(named.integer, 5000u);
}

TEST(WireTest, TagWriters) {
    EXPECT_EQ(uint32Tag(0x15, 1), bytes({0x83, 0x15, 1, 0, 0, 0}));
    EXPECT_EQ(uint64Tag(0x3A, 2), bytes({0x8B, 0x3A, 2, 0, 0, 0, 0, 0, 0, 0}));
    // An empty text still uses the 16-bit length form, with length 0.
    EXPECT_EQ(stringTag(0x01, ""), bytes({0x82, 0x01, 0, 0}));
    // Texts of 1 to 16 bytes take the short type, with no length field.
    EXPECT_EQ(stringTag(0x01, std::string(16, 'a')), bytes({0xA0, 0x01}) + std::string(16, 'a'));
    // From 17 bytes on, type 0x02 with a 16-bit length (0x11 = 17) is used.
    EXPECT_EQ(stringTag(0x01, std::string(17, 'a')), bytes({0x82, 0x01, 0x11, 0x00}) + std::string(17, 'a'));
    // A text beyond the 16-bit length is cut so the tag stays readable.
    std::string huge = stringTag(0x01, std::string(70000, 'z'));
    std::uint64_t cursor = 0;
    EXPECT_EQ(readTag(huge, cursor).text.size(), 0xFFFFu);
    EXPECT_EQ(cursor, huge.size());
    for (std::string text : {"a", "abcdefghijklmnop", "abcdefghijklmnopq"}) {
        cursor = 0;
        EXPECT_EQ(readTag(stringTag(0x55, text), cursor).text, text);
    }
}

TEST(WireTest, TagLists) {
    struct Case {
        const char* name;
        std::string payload;
        bool ok;
        std::size_t tags;
    };
    std::string one = uint32Tag(1, 2);
    // A list is a 32-bit count followed by that many tags. More than 10000 is refused before any
    // tag is read, and a byte after the last tag makes the call return false.
    const Case cases[] = {
        {"three bytes", bytes({0, 0, 0}), false, 99},
        {"count 10001", le32(10001) + one, false, 99},
        {"empty list", le32(0), true, 0},
        {"one tag", le32(1) + one, true, 1},
        {"trailing byte", le32(1) + one + "x", false, 1},
        {"unread sized types skipped", le32(3) + bytes({0x84, 1, 0, 0, 0, 0, 0x86, 2, 16, 0, 0, 0, 0}) + one,
         true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled with 99 entries, so the expected size shows whether the call replaced the list:
        // it stays 99 when the payload is refused outright.
        std::vector<Tag> tags(99);
        EXPECT_EQ(parseTagList(tags, c.payload), c.ok);
        EXPECT_EQ(tags.size(), c.tags);
    }
    std::vector<Tag> tags;
    // A count larger than the tags present is a truncation, so it throws instead of returning
    // false.
    EXPECT_THROW(parseTagList(tags, le32(2) + one), ProtocolError);
}

TEST(WireTest, HostileTagListsStayWithinTheirBytes) {
    // Covers an integer, a string, a blob and a named tag with a 16-byte value, so mutations hit
    // every length field.
    std::string list = le32(4) + uint32Tag(1, 2) + stringTag(2, "name") + bytes({0x87, 3, 2, 0, 0, 0, 1, 2}) +
                       bytes({0x01, 3, 0}) + "abc" + std::string(16, 'h');
    test::expectSurvivesMutations(list, [](const std::string& payload) {
        std::vector<Tag> tags;
        parseTagList(tags, payload);
    });
}

TEST(WireTest, MutatedAddressesAndRequestPartsGiveAValueOrAProtocolError) {
    // Mutated versions of an address with leading zeros and a trailing dot must parse or throw
    // ProtocolError.
    test::expectSurvivesMutations("192.168.010.254.", [](const std::string& text) { parseIpv4(text); });
    std::string hash;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    // A valid 32-bit request-parts payload: hash, then three starts and three ends.
    std::string narrow = std::string(16, 'h') + le32(0) + le32(5) + le32(0) + le32(4) + le32(9) + le32(0);
    test::expectSurvivesMutations(narrow,
                                  [&](const std::string& p) { parseRequestParts(p, false, hash, ranges); });
}

TEST(WireTest, Ipv4) {
    struct Case {
        std::string text;
        bool ok;
        std::uint32_t value;
    };
    // The first octet lands in the lowest byte. Leading zeros and one trailing dot are accepted,
    // as is "-0"; a plus sign, spaces, empty fields, a fifth octet or values over 255 are refused.
    const Case cases[] = {
        {"1.2.3.4", true, 0x04030201},
        {"01.002.3.4", true, 0x04030201},
        {"1.2.3.4.", true, 0x04030201},
        {"-0.0.0.0", true, 0},
        {"255.255.255.255", true, 0xFFFFFFFF},
        {"1.2.3", false, 0},
        {"1.2.3.256", false, 0},
        {"1.2.3.-1", false, 0},
        {" 1.2.3.4", false, 0},
        {"1..2.3", false, 0},
        {"1.2.3.4.5", false, 0},
        {"1.2.3.4..", false, 0},
        {"1.2.3.", false, 0},
        {"", false, 0},
        {"a.b.c.d", false, 0},
        {"1.2.3.+4", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.ok) {
            EXPECT_EQ(parseIpv4(c.text), c.value);
        } else {
            try {
                parseIpv4(c.text);
                ADD_FAILURE() << "accepted";
            } catch (const ProtocolError& e) {
                // The error message quotes the text exactly as given.
                EXPECT_EQ(e.what(), "Bad ED2K IPv4 address: " + c.text);
            }
        }
    }
    EXPECT_EQ(formatIpv4(0x0100007F), "127.0.0.1");
    // Because of that byte order, `le32` writes the octets back in their written order.
    EXPECT_EQ(le32(parseIpv4("1.2.3.4")), bytes({1, 2, 3, 4}));
}

TEST(WireTest, AddressEntries) {
    // Only the address and port are written, so the third and fourth fields are lost on the wire.
    std::string wire = writeAddress({"10.0.0.1", 4661, 3, "ignored"});
    // Four address bytes, then the port low byte first: 4661 is 0x1235.
    EXPECT_EQ(wire, bytes({10, 0, 0, 1, 0x35, 0x12}));
    std::uint64_t cursor = 0;
    EXPECT_EQ(readAddress(wire, cursor), (Endpoint{"10.0.0.1", 4661, 0, ""}));
    cursor = 1;
    // From offset 1 only five bytes remain, one short of an entry.
    EXPECT_THROW(readAddress(wire, cursor), ProtocolError);
    // Only dotted IPv4 text can be written; a host name throws.
    EXPECT_THROW(writeAddress({"example.org", 1, 0, ""}), ProtocolError);
}

TEST(WireTest, DatagramIsProtocolOpcodePayload) {
    // A datagram is the protocol byte, then the opcode, then the payload unchanged.
    EXPECT_EQ(makeDatagram(0xC5, 0x90, "abc"), bytes({0xC5, 0x90}) + "abc");
}

TEST(WireTest, RequestParts) {
    std::string hash(16, 'h');
    auto narrow = [&](std::uint32_t s1, std::uint32_t s2, std::uint32_t s3, std::uint32_t e1,
                      std::uint32_t e2, std::uint32_t e3) {
        // The hash, then the three start offsets, then the three end offsets, each a 32-bit
        // little-endian value.
        return hash + le32(s1) + le32(s2) + le32(s3) + le32(e1) + le32(e2) + le32(e3);
    };
    using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    std::string gotHash;
    Ranges ranges;
    // Pairs are (start, end) by position: (0,100), (0,0) and (200,300). The empty (0,0) pair is
    // skipped.
    EXPECT_TRUE(parseRequestParts(narrow(0, 0, 200, 100, 0, 300), false, gotHash, ranges));
    EXPECT_EQ(gotHash, hash);
    EXPECT_EQ(ranges, (Ranges{{0, 100}, {200, 300}}));
    // Returns false, yet `ranges` keeps the pair read before, {0,100}: on failure the caller must
    // not rely on `ranges` being emptied.
    EXPECT_FALSE(parseRequestParts(narrow(0, 100, 0, 100, 100, 0), false, gotHash, ranges));
    EXPECT_EQ(ranges, (Ranges{{0, 100}}));
    // One trailing byte after a full payload is refused.
    EXPECT_FALSE(parseRequestParts(narrow(0, 0, 0, 1, 0, 0) + "x", false, gotHash, ranges));
    // Same layout with 64-bit fields, so offsets above 2^32 can be asked for.
    std::string wide =
        hash + le64(1ULL << 33) + le64(0) + le64(0) + le64((1ULL << 33) + 5) + le64(0) + le64(0);
    EXPECT_TRUE(parseRequestParts(wide, true, gotHash, ranges));
    EXPECT_EQ(ranges, (Ranges{{1ULL << 33, (1ULL << 33) + 5}}));
    // Read as 32-bit, the longer wide payload does not match the expected size, so it is refused.
    EXPECT_FALSE(parseRequestParts(wide, false, gotHash, ranges));
}

}  // namespace
}  // namespace quarn::ed2k
