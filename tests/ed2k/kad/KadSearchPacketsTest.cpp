/*
 * Checks the Kad search packets in both directions: writing and reading one search entry and its
 * tags, building and parsing search responses, keyword and source search requests and source
 * publish requests, and turning entries into sources and endpoints. Each writer is checked against
 * exact bytes and then read back by its parser, so the two must agree on layout. Parsers must use
 * every byte and refuse short, long or overclaiming input, and writers throw ProtocolError for
 * what the format cannot hold, such as a short id or too many items for a count field.
 */
#include <gtest/gtest.h>

#include "core/Text.h"
#include "ed2k/Bytes.h"
#include "ed2k/kad/KadContact.h"
#include "ed2k/kad/KadId.h"
#include "ed2k/kad/KadSearchPackets.h"

namespace quarn::ed2k {
namespace {

using test::bytes;

// Target and sender are filled with different bytes so that a parser swapping the two would fail
// the equality checks.
const std::string kSearchTarget(16, '\x11');
const std::string kSender(16, '\x22');
const std::string kSourceId = bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});

// Builds an integer tag with no name, so the writer picks the wire width from the value alone.
Tag integerTag(std::uint8_t id, std::uint64_t value) {
    Tag tag;
    tag.id = id;
    tag.kind = Tag::Kind::Integer;
    tag.integer = value;
    return tag;
}

// Builds a string tag with no name; the wire form is a 16-bit length followed by the text, with no
// terminator.
Tag stringTagOf(std::uint8_t id, const std::string& text) {
    Tag tag;
    tag.id = id;
    tag.kind = Tag::Kind::String;
    tag.text = text;
    return tag;
}

// Kad nodes drop a packet whose tags use the one-byte name or a short string
// type, so every tag goes out with a 16-bit name length and type 0x02 strings.
TEST(KadSearchPacketsTest, EntriesWriteTagsInTheLongNameForm) {
    Tag named = integerTag(0, 7);
    named.name = "size";
    struct TagCase {
        const char* name;
        Tag tag;
        std::string wire;
    };
    const TagCase cases[] = {
        {"largest 32-bit integer", integerTag(0xD3, 4294967295u),
         bytes({0x03, 1, 0, 0xD3, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"64-bit integer", integerTag(0xD3, 4294967296u), bytes({0x0B, 1, 0, 0xD3, 0, 0, 0, 0, 1, 0, 0, 0})},
        {"short string", stringTagOf(0x01, "name"), bytes({0x02, 1, 0, 0x01, 4, 0}) + "name"},
        {"empty string", stringTagOf(0xF8, ""), bytes({0x02, 1, 0, 0xF8, 0, 0})},
        {"a name read with a length keeps it", named, bytes({0x03, 4, 0}) + "size" + bytes({7, 0, 0, 0})},
    };
    // An entry with no tags is its 16-byte id followed by a tag count byte of 0.
    EXPECT_EQ(writeKadSearchEntry({kSourceId, {}}), kSourceId + bytes({0}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is written, compared byte for byte, then read back from cursor 0 to show the
        // reader accepts the writer's output.
        const std::string written = writeKadSearchEntry({kSourceId, {c.tag}});
        EXPECT_EQ(written, kSourceId + bytes({1}) + c.wire);
        std::uint64_t cursor = 0;
        const KadSearchEntry back = readKadSearchEntry(written, cursor);
        ASSERT_EQ(back.tags.size(), 1u);
        EXPECT_EQ(back.tags[0].id, c.tag.id);
        EXPECT_EQ(back.tags[0].integer, c.tag.integer);
        EXPECT_EQ(back.tags[0].text, c.tag.text);
    }

    // A tag of Hash kind is left without a value; the writer refuses that kind outright.
    Tag hash;
    hash.kind = Tag::Kind::Hash;
    struct Case {
        const char* name;
        KadSearchEntry entry;
    };
    const Case refused[] = {
        {"a short id", {"short", {}}},
        {"256 tags", {kSourceId, std::vector<Tag>(256, integerTag(1, 1))}},
        {"a hash tag", {kSourceId, {hash}}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(writeKadSearchEntry(c.entry), ProtocolError);
    }
    // The tag count is one byte, so 255 tags is the most that fits, while the 256 case above
    // throws.
    EXPECT_NO_THROW(writeKadSearchEntry({kSourceId, std::vector<Tag>(255, integerTag(1, 1))}));
}

TEST(KadSearchPacketsTest, SearchResponsesMustUseEveryByte) {
    // The entry carries an integer and a string tag, so the round trip covers both tag kinds in
    // each of two entries.
    const KadSearchEntry entry{kSourceId, {integerTag(0xFD, 4662), stringTagOf(0x01, "a file")}};
    const std::string response = makeKadSearchResponse(kSender, kSearchTarget, {entry, entry});
    KadSearchResponse parsed;
    ASSERT_TRUE(parseKadSearchResponse(response, parsed));
    EXPECT_EQ(parsed.senderId, kSender);
    EXPECT_EQ(parsed.target, kSearchTarget);
    ASSERT_EQ(parsed.entries.size(), 2u);
    EXPECT_EQ(parsed.entries[1].id, kSourceId);
    EXPECT_EQ(parsed.entries[1].tags[0].integer, 4662u);
    EXPECT_EQ(parsed.entries[1].tags[1].text, "a file");

    // The smallest valid response is 34 bytes: 16 of sender, 16 of target and a 16-bit entry count
    // of 0.
    const std::string empty = kSender + kSearchTarget + le16(0);
    std::string twoClaimedOneHeld = makeKadSearchResponse(kSender, kSearchTarget, {entry});
    // Offset 32 is the low byte of the entry count, just after the two ids, so this changes the
    // count from 1 to 2 while only one entry follows.
    twoClaimedOneHeld[32] = 2;
    struct Case {
        const char* name;
        std::string payload;
        bool accepted;
    };
    const Case cases[] = {
        {"34 bytes with no entries", empty, true},
        {"33 bytes", empty.substr(0, 33), false},
        {"a count of 2 with one entry", twoClaimedOneHeld, false},
        {"a trailing byte", response + "x", false},
        {"a tag cut off", response.substr(0, response.size() - 1), false},
        {"a count of 65535 in 40 bytes", kSender + kSearchTarget + le16(0xFFFF) + std::string(6, 'x'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KadSearchResponse out;
        // A refused payload must leave the output as it was, which shows the parser fills its
        // result only after the whole input checks out.
        out.target = "untouched";
        EXPECT_EQ(parseKadSearchResponse(c.payload, out), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(out.target, "untouched");
        }
    }
    // The entry count is 16 bits, so 65536 entries cannot be written.
    EXPECT_THROW(makeKadSearchResponse(kSender, kSearchTarget, std::vector<KadSearchEntry>(65536, entry)),
                 ProtocolError);
    EXPECT_THROW(makeKadSearchResponse("short", kSearchTarget, {}), ProtocolError);
}

TEST(KadSearchPacketsTest, SearchRequests) {
    // A keyword request is the target followed by two zero bytes when the second argument is 0.
    EXPECT_EQ(makeKadKeywordSearchRequest(kSearchTarget, 0), kSearchTarget + bytes({0, 0}));
    const std::string request = makeKadSourceSearchRequest(kSearchTarget, 0x8001, 5);
    // Traced: the start position 0x8001 goes out little-endian as 0x01, 0x80, then the size 5 as
    // eight little-endian bytes.
    EXPECT_EQ(request, kSearchTarget + bytes({1, 0x80, 5, 0, 0, 0, 0, 0, 0, 0}));
    KadSourceSearchRequest parsed;
    ASSERT_TRUE(parseKadSourceSearchRequest(request, parsed));
    EXPECT_EQ(parsed.target, kSearchTarget);
    EXPECT_EQ(parsed.startPosition, 0x8001);
    EXPECT_EQ(parsed.fileSize, 5u);
    EXPECT_FALSE(parseKadSourceSearchRequest(request + "x", parsed));
    // Dropping the first byte leaves the request one byte short, and the parser refuses it.
    EXPECT_FALSE(parseKadSourceSearchRequest(request.substr(1), parsed));
    EXPECT_THROW(makeKadKeywordSearchRequest("short", 0), ProtocolError);
}

TEST(KadSearchPacketsTest, PublishRequestsDescribeTheSource) {
    struct Case {
        const char* name;
        Endpoint self;
        std::uint64_t size;
        std::uint16_t udpPort;
        std::vector<std::pair<std::uint8_t, std::uint64_t>> tags;
    };
    // With no own address, no 0xFE tag is written; with UDP port 0, no 0xFC tag is written. The
    // tag order is fixed and compared exactly.
    const Case cases[] = {
        {"a 5 GiB file, no address: the receiver takes the sender's",
         {"", 4662, 0, ""},
         5ull << 30,
         4672,
         {{0xFF, 4}, {0xFD, 4662}, {0xFC, 4672}, {0xF3, 1}, {0xD3, 5ull << 30}}},
        {"a small file with an address and no UDP port",
         {"1.2.3.4", 4662, 0, ""},
         1000,
         0,
         {{0xFF, 1}, {0xFE, 0x01020304}, {0xFD, 4662}, {0xF3, 1}, {0xD3, 1000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string payload =
            makeKadPublishSourceRequest(kSearchTarget, c.self, kSourceId, c.size, c.udpPort, 1);
        KadPublishSourceRequest parsed;
        ASSERT_TRUE(parseKadPublishSourceRequest(payload, parsed));
        EXPECT_EQ(parsed.target, kSearchTarget);
        EXPECT_EQ(parsed.source.id, kSourceId);
        std::vector<std::pair<std::uint8_t, std::uint64_t>> tags;
        for (const Tag& tag : parsed.source.tags) tags.emplace_back(tag.id, tag.integer);
        EXPECT_EQ(tags, c.tags);
        EXPECT_FALSE(parseKadPublishSourceRequest(payload + "x", parsed));
    }
    // The file size of a large file travels as a 64-bit tag, with the long name form Kad nodes read.
    const std::string large =
        makeKadPublishSourceRequest(kSearchTarget, {"", 1, 0, ""}, kSourceId, 5ull << 30, 0, 0);
    // Traced: 5 << 30 is 0x140000000, written little-endian as 00 00 00 40 01 00 00 00 under type
    // 0x0B with a 16-bit name length of 1.
    EXPECT_NE(large.find(bytes({0x0B, 1, 0, 0xD3, 0, 0, 0, 0x40, 1, 0, 0, 0})), std::string::npos);
    // The helper's one-byte-name form must not appear, which shows the request uses only the long
    // name form.
    EXPECT_EQ(large.find(uint64Tag(0xD3, 5ull << 30)), std::string::npos);
    KadPublishSourceRequest out;
    // A target and an id with no tag count byte after them are refused.
    EXPECT_FALSE(parseKadPublishSourceRequest(kSearchTarget + kSourceId, out)) << "32 bytes";
    // "nowhere" is not a dotted IPv4 address, so the writer throws instead of publishing a bad
    // address.
    EXPECT_THROW(makeKadPublishSourceRequest(kSearchTarget, {"nowhere", 1, 0, ""}, kSourceId, 1, 0, 0),
                 ProtocolError);
}

TEST(KadSearchPacketsTest, SourcesFromEntries) {
    const std::uint64_t address = kadIpv4("192.168.0.1");
    struct Case {
        const char* name;
        std::vector<Tag> tags;
        bool source;
        bool endpoint;
    };
    const std::vector<Tag> base = {integerTag(0xFE, address), integerTag(0xFD, 4662)};
    auto with = [&](std::vector<Tag> extra) {
        std::vector<Tag> tags = base;
        tags.insert(tags.end(), extra.begin(), extra.end());
        return tags;
    };
    // A missing 0xFF type counts as type 0. Types 0, 1 and 4 give a reachable endpoint, type 3
    // gives a source without one, and other types give neither. A source needs both an address and
    // a non-zero port.
    const Case cases[] = {
        {"no type: type 0", base, true, true},
        {"type 1", with({integerTag(0xFF, 1)}), true, true},
        {"type 4", with({integerTag(0xFF, 4)}), true, true},
        {"type 3: a source, not directly reachable", with({integerTag(0xFF, 3)}), true, false},
        {"type 2", with({integerTag(0xFF, 2)}), false, false},
        {"type 7", with({integerTag(0xFF, 7)}), false, false},
        {"no address", {integerTag(0xFD, 4662)}, false, false},
        {"no port", {integerTag(0xFE, address)}, false, false},
        {"port 0", {integerTag(0xFE, address), integerTag(0xFD, 0)}, false, false},
        {"a later port wins", with({integerTag(0xFD, 0)}), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const KadSearchEntry entry{kSourceId, c.tags};
        auto source = kadSourceFromEntry(entry);
        EXPECT_EQ(source.has_value(), c.source);
        EXPECT_EQ(kadSourceEndpoint(entry).has_value(), c.endpoint);
        if (c.endpoint) {
            EXPECT_EQ(*kadSourceEndpoint(entry),
                      (Endpoint{"192.168.0.1", 4662, 0, hashFromKadId(kSourceId)}));
        }
    }

    const std::string buddy = "00112233445566778899aabbccddeeff";
    auto full = kadSourceFromEntry(
        {kSourceId, with({integerTag(0xFF, 3), integerTag(0xFC, 4672), integerTag(0xFB, kadIpv4("5.6.7.8")),
                          integerTag(0xFA, 4661), integerTag(0xF3, 0x1234), stringTagOf(0xF8, buddy)})});
    ASSERT_TRUE(full);
    EXPECT_EQ(full->type, 3);
    EXPECT_EQ(full->udpPort, 4672);
    EXPECT_EQ(full->serverAddress, parseIpv4("5.6.7.8"));
    EXPECT_EQ(full->serverPort, 4661);
    EXPECT_EQ(full->endpoint.cryptOptions, 0x1234);
    EXPECT_EQ(full->buddyHash, *fromHex(buddy));
    // A 31-character string is not a whole hex hash, so the buddy hash is left empty while the
    // source itself is still accepted.
    auto shortBuddy = kadSourceFromEntry({kSourceId, with({stringTagOf(0xF8, buddy.substr(1))})});
    ASSERT_TRUE(shortBuddy);
    EXPECT_TRUE(shortBuddy->buddyHash.empty());

    // Of the three entries, the one with no tags yields no source, and with({}) equals base, so
    // two sources come back.
    KadSearchResponse response{kSender, kSearchTarget, {{kSourceId, base}, {kSourceId, {}}, {kSourceId, with({})}}};
    EXPECT_EQ(kadSources(response).size(), 2u);
}

}  // namespace
}  // namespace quarn::ed2k
