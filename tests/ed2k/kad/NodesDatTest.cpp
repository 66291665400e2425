/*
 * Checks the nodes.dat reader and writer against each other. writeNodesDat encodes a contact list
 * in a chosen version, and parseNodesDat must give back the same list. The reader must also refuse
 * a file with a byte too many or too few. Hand-built files cover other headers, and the reader
 * must skip contacts with UDP port 0 or address 0.0.0.0. Each case runs under SCOPED_TRACE, so a
 * failure names its version or case.
 */
#include <gtest/gtest.h>

#include "ed2k/kad/KadFixtures.h"
#include "ed2k/kad/NodesDat.h"

namespace quarn::ed2k {
namespace {

using test::kadContact;

// The ports 1 and 65535 are the two ends of the 16-bit range, so the round trip must keep both
// extremes intact.
std::vector<KadContact> threeContacts() {
    return {kadContact(std::string(16, '\x01'), "1.2.3.4", 4672),
            kadContact(std::string(16, '\x02'), "5.6.7.8", 1),
            kadContact(std::string(16, '\x03'), "100.64.0.1", 65535)};
}

TEST(KadNodesDatTest, ReadsEveryVersionItWrites) {
    struct Case {
        std::uint32_t version;
        std::size_t header;
        std::size_t entry;
    };
    // Each case gives the header bytes and the bytes per contact for that version. For example,
    // version 2 must come out as 12 + 3 * 34 = 114 bytes.
    const Case cases[] = {{0, 4, 25}, {2, 12, 34}, {3, 16, 25}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        const std::string file = writeNodesDat(threeContacts(), c.version);
        EXPECT_EQ(file.size(), c.header + 3 * c.entry);
        auto contacts = parseNodesDat(file);
        ASSERT_TRUE(contacts);
        EXPECT_EQ(*contacts, threeContacts());
        // A valid file with one byte added, or with its last byte cut, must be refused, so the
        // reader checks the length exactly against the entry count.
        EXPECT_FALSE(parseNodesDat(file + "x")) << "a byte left over";
        EXPECT_FALSE(parseNodesDat(file.substr(0, file.size() - 1))) << "cut off";
    }
    // The first contact in the Kad address form.
    EXPECT_EQ(writeNodesDat(threeContacts(), 0).substr(4 + 16, 4), std::string("\x04\x03\x02\x01"));
    // The next test reads version 1, but writing it throws ProtocolError.
    EXPECT_THROW(writeNodesDat(threeContacts(), 1), ProtocolError);
}

TEST(KadNodesDatTest, OtherHeadersAndContactsThatCannotBeUsed) {
    const std::string entry = writeKadContact(kadContact(std::string(16, '\x01'), "1.2.3.4"));
    struct Case {
        const char* name;
        std::string file;
        std::optional<std::size_t> contacts;  // nothing: refused
    };
    // A leading zero word is followed by a version, then a count. An unknown version is accepted
    // with no contacts only when nothing follows it. The last case has no leading zero, so its
    // first word 3 is read as a count of short entries; two of those are skipped, which leaves 1.
    const Case cases[] = {
        {"version 1, short entries", le32(0) + le32(1) + le32(1) + entry, 1},
        {"version 3 with edition 0: long entries",
         le32(0) + le32(3) + le32(0) + le32(1) + entry + std::string(9, '\0'), 1},
        {"an unknown version, nothing more", le32(0) + le32(9), 0},
        {"an unknown version and more bytes", le32(0) + le32(9) + entry, {}},
        {"three bytes", std::string(3, '\0'), {}},
        {"no version after the zero", le32(0), {}},
        {"a count of 2^32-1", le32(0) + le32(2) + le32(0xFFFFFFFF) + entry, {}},
        {"UDP port 0 and address 0.0.0.0 are skipped",
         le32(3) + entry + writeKadContact(kadContact(std::string(16, '\x02'), "0.0.0.0")) +
             writeKadContact(kadContact(std::string(16, '\x03'), "1.2.3.5", 0)),
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto contacts = parseNodesDat(c.file);
        ASSERT_EQ(contacts.has_value(), c.contacts.has_value());
        if (contacts) {
            EXPECT_EQ(contacts->size(), *c.contacts);
        }
    }
}

}  // namespace
}  // namespace quarn::ed2k
